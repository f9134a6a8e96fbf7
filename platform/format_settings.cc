#include "platform/format_settings.h"

#include <langinfo.h>

#include <cctype>
#include <clocale>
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

TLocaleTimeInfo ReadLocaleTimeInfo() {
  TLocaleTimeInfo info;
  const char* name = std::setlocale(LC_TIME, nullptr);
  std::string locale_name = name ? name : "C";
  info.is_c_locale =
      locale_name == "C" || locale_name == "POSIX" || locale_name.rfind("C.", 0) == 0;
  std::string codeset = nl_langinfo(CODESET);
  info.utf8 = codeset == "UTF-8" || codeset == "utf8";
  info.d_fmt = nl_langinfo(D_FMT);
  info.t_fmt = nl_langinfo(T_FMT);
  info.t_fmt_ampm = nl_langinfo(T_FMT_AMPM);
  info.am_str = nl_langinfo(AM_STR);
  info.pm_str = nl_langinfo(PM_STR);
  static const nl_item kAbMon[12] = {ABMON_1, ABMON_2, ABMON_3, ABMON_4,  ABMON_5,  ABMON_6,
                                     ABMON_7, ABMON_8, ABMON_9, ABMON_10, ABMON_11, ABMON_12};
  static const nl_item kMon[12] = {MON_1, MON_2, MON_3, MON_4,  MON_5,  MON_6,
                                   MON_7, MON_8, MON_9, MON_10, MON_11, MON_12};
  static const nl_item kAbDay[7] = {ABDAY_1, ABDAY_2, ABDAY_3, ABDAY_4, ABDAY_5, ABDAY_6, ABDAY_7};
  static const nl_item kDay[7] = {DAY_1, DAY_2, DAY_3, DAY_4, DAY_5, DAY_6, DAY_7};
  for (int i = 0; i < 12; ++i) {
    info.abmon[i] = nl_langinfo(kAbMon[i]);
    info.mon[i] = nl_langinfo(kMon[i]);
  }
  for (int i = 0; i < 7; ++i) {
    info.abday[i] = nl_langinfo(kAbDay[i]);
    info.day[i] = nl_langinfo(kDay[i]);
  }
  return info;
}

const TFormatSettings& FormatSettings() {
  return Current();
}

void LoadFormatSettings() {
  std::setlocale(LC_ALL, "");
  Current() = SettingsFromLocale(ReadLocaleTimeInfo());
}

}  // namespace korvelin
