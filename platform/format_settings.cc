#include "platform/format_settings.h"

#include <cctype>
#include <cstring>

namespace korvelin {
namespace {

// Expands the composite strftime conversions into their parts, so that the
// mapping below only meets simple ones.
std::string ExpandComposites(const std::string& fmt, const std::string& t_fmt_ampm) {
  std::string out;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      out += fmt[i];
      continue;
    }
    char c = fmt[++i];
    // Skip the glibc flags and the E/O modifiers: they do not change which
    // field is shown.
    while ((c == 'E' || c == 'O' || c == '-' || c == '_' || c == '0' || c == '^' || c == '#') &&
           i + 1 < fmt.size()) {
      c = fmt[++i];
    }
    switch (c) {
      case 'D':
        out += "%m/%d/%y";
        break;
      case 'F':
        out += "%Y-%m-%d";
        break;
      case 'T':
        out += "%H:%M:%S";
        break;
      case 'R':
        out += "%H:%M";
        break;
      case 'r':
        out += t_fmt_ampm.empty() ? "%I:%M:%S %p" : t_fmt_ampm;
        break;
      default:
        out += '%';
        out += c;
    }
  }
  return out;
}

size_t CharLength(const std::string& s, size_t pos, bool utf8) {
  if (!utf8) return 1;
  unsigned char lead = static_cast<unsigned char>(s[pos]);
  size_t n = lead < 0x80         ? 1
             : (lead >> 5) == 6  ? 2
             : (lead >> 4) == 14 ? 3
             : (lead >> 3) == 30 ? 4
                                 : 1;
  return std::min(n, s.size() - pos);
}

// The first literal character after the first conversion in `fmt` that
// `is_anchor` accepts; `fallback` when there is none.
template <typename Pred>
std::string FirstLiteralAfter(const std::string& fmt, bool utf8, Pred is_anchor,
                              const std::string& fallback) {
  bool anchored = false;
  for (size_t i = 0; i < fmt.size();) {
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      if (is_anchor(fmt[i + 1])) anchored = true;
      i += 2;
      continue;
    }
    if (anchored && fmt[i] != ' ' && !std::isalnum(static_cast<unsigned char>(fmt[i])))
      return fmt.substr(i, CharLength(fmt, i, utf8));
    i += CharLength(fmt, i, utf8);
  }
  return fallback;
}

bool IsPictureLetter(char c) {
  switch (c) {
    case 'd':
    case 'D':
    case 'm':
    case 'M':
    case 'y':
    case 'Y':
    case '/':
    case '"':
    case '\'':
      return true;
    default:
      return false;
  }
}

// Appends literal text to a picture, quoting what would read as a picture
// letter. A quote character is quoted by the other quote character.
void AppendLiteral(std::string& picture, char c, const std::string& date_separator) {
  if (c == '/' && date_separator == "/") {
    picture += '/';
  } else if (c == '"') {
    picture += "'\"'";
  } else if (IsPictureLetter(c)) {
    picture += '"';
    picture += c;
    picture += '"';
  } else {
    picture += c;
  }
}

TFormatSettings& Current() {
  static TFormatSettings settings;
  return settings;
}

}  // namespace

std::string DatePictureFromStrftime(const std::string& d_fmt, const std::string& date_separator) {
  std::string fmt = ExpandComposites(d_fmt, "");
  std::string picture;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      AppendLiteral(picture, fmt[i], date_separator);
      continue;
    }
    switch (fmt[++i]) {
      case 'd':
        picture += "dd";
        break;
      case 'e':
        picture += "d";
        break;
      case 'm':
        picture += "mm";
        break;
      case 'y':
        picture += "yy";
        break;
      case 'Y':
      case 'G':
        picture += "yyyy";
        break;
      case 'b':
      case 'h':
        picture += "mmm";
        break;
      case 'B':
        picture += "mmmm";
        break;
      case 'a':
        picture += "ddd";
        break;
      case 'A':
        picture += "dddd";
        break;
      case 'n':
        picture += '\n';
        break;
      case 't':
        picture += '\t';
        break;
      case '%':
        picture += '%';
        break;
      default:
        break;  // a field the picture cannot show (era, week number) is left out
    }
  }
  return picture;
}

TFormatSettings SettingsFromLocale(const TLocaleTimeInfo& info) {
  TFormatSettings s;
  if (info.is_c_locale) return s;

  std::string d_fmt = ExpandComposites(info.d_fmt, info.t_fmt_ampm);
  s.DateSeparator = FirstLiteralAfter(
      d_fmt, info.utf8, [](char c) { return std::strchr("deymYbBhaAG", c) != nullptr; }, "/");
  if (!d_fmt.empty()) s.ShortDateFormat = DatePictureFromStrftime(d_fmt, s.DateSeparator);

  std::string t_fmt = ExpandComposites(info.t_fmt, info.t_fmt_ampm);
  s.TimeSeparator = FirstLiteralAfter(
      t_fmt, info.utf8, [](char c) { return std::strchr("HIkl", c) != nullptr; }, ":");
  size_t hour = t_fmt.find_first_of("HIkl", 0);
  while (hour != std::string::npos && (hour == 0 || t_fmt[hour - 1] != '%')) {
    hour = t_fmt.find_first_of("HIkl", hour + 1);
  }
  if (hour != std::string::npos) {
    char h = t_fmt[hour];
    s.TwelveHourClock = h == 'I' || h == 'l';
    s.TimeLeadingZero = h == 'H' || h == 'I';
    size_t marker = t_fmt.find("%p");
    if (marker == std::string::npos) marker = t_fmt.find("%P");
    s.TimeMarkerFirst = marker != std::string::npos && marker < hour;
  }
  s.TimeAMString = info.am_str;
  s.TimePMString = info.pm_str;

  auto take = [](auto& into, const auto& from) {
    for (size_t i = 0; i < into.size(); ++i) {
      if (!from[i].empty()) into[i] = from[i];
    }
  };
  take(s.ShortMonthNames, info.abmon);
  take(s.LongMonthNames, info.mon);
  take(s.ShortDayNames, info.abday);
  take(s.LongDayNames, info.day);
  return s;
}

TFormatSettings SettingsFromWindowsLocale(const TWindowsLocaleInfo& info) {
  TFormatSettings s;
  if (info.short_date) s.ShortDateFormat = *info.short_date;
  if (info.date_separator) s.DateSeparator = *info.date_separator;
  if (info.time_separator) s.TimeSeparator = *info.time_separator;
  // A flag that cannot be read counts as 0, as an unreadable number would.
  auto flag = [](const std::optional<std::string>& value) {
    return value && !value->empty() && (*value)[0] != '0';
  };
  s.TwelveHourClock = !flag(info.twelve_hour);
  s.TimeLeadingZero = flag(info.leading_zero);
  s.TimeMarkerFirst = flag(info.marker_first);
  if (info.am) s.TimeAMString = *info.am;
  if (info.pm) s.TimePMString = *info.pm;
  auto take = [](auto& into, const auto& from) {
    for (size_t i = 0; i < into.size(); ++i) {
      if (!from[i].empty()) into[i] = from[i];
    }
  };
  take(s.ShortMonthNames, info.abmon);
  take(s.LongMonthNames, info.mon);
  take(s.ShortDayNames, info.abday);
  take(s.LongDayNames, info.day);
  return s;
}

const TFormatSettings& FormatSettings() {
  return Current();
}

void LoadFormatSettings() {
  Current() = ReadUserFormatSettings();
}

}  // namespace korvelin
