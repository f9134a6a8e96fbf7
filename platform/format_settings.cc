#include "platform/format_settings.h"

#include <cctype>
#include <cstring>

namespace korvelin {
namespace {

// One strftime conversion, from its "%" on: the padding it asks for ('-'
// none, '_' blanks, '0' zeros; 0 when it leaves the conversion's own), its
// letter, and its length. glibc's other flags, a field width and the E/O
// modifiers do not change which field is shown.
struct TConversion {
  char padding = 0;
  char letter = 0;
  size_t length = 1;
};

TConversion ParseConversion(const std::string& fmt, size_t at) {
  TConversion c;
  size_t i = at + 1;
  for (; i < fmt.size() && std::strchr("-_0^#", fmt[i]) != nullptr; ++i) {
    if (fmt[i] != '^' && fmt[i] != '#') c.padding = fmt[i];
  }
  while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) ++i;
  while (i < fmt.size() && (fmt[i] == 'E' || fmt[i] == 'O')) ++i;
  if (i < fmt.size()) c.letter = fmt[i++];
  c.length = i - at;
  return c;
}

// Whether a numeric conversion shows its leading zero: its own padding
// (zeros for %d %m %H %I, blanks for %e %k %l) unless a flag says otherwise.
bool ZeroPadded(const TConversion& c) {
  const char padding = c.padding ? c.padding : std::strchr("ekl", c.letter) ? '_' : '0';
  return padding == '0';
}

// Expands the composite strftime conversions into their parts, so that the
// mapping below only meets simple ones; the others stay as written, flags
// included.
std::string ExpandComposites(const std::string& fmt, const std::string& t_fmt_ampm) {
  std::string out;
  for (size_t i = 0; i < fmt.size();) {
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      out += fmt[i++];
      continue;
    }
    const TConversion c = ParseConversion(fmt, i);
    switch (c.letter) {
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
        out.append(fmt, i, c.length);
    }
    i += c.length;
  }
  return out;
}

// The code point of the UTF-8 character at `pos` (a byte of its own for
// other character sets), and its length.
char32_t CodePoint(const std::string& s, size_t pos, bool utf8, size_t& length) {
  const unsigned char lead = static_cast<unsigned char>(s[pos]);
  length = 1;
  if (!utf8 || lead < 0x80) return lead;
  size_t n = (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 1;
  if (n == 1 || pos + n > s.size()) return lead;
  char32_t cp = lead & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  length = n;
  return cp;
}

// Punctuation, as a separator must be: ASCII's, and the punctuation blocks
// of Unicode (general, CJK, full-width). Letters, digits and ideographs are
// words, never separators.
bool IsPunctuation(char32_t c) {
  if (c < 0x80) return std::ispunct(static_cast<int>(c)) != 0;
  return (c >= 0x2010 && c <= 0x205E) || (c >= 0x3001 && c <= 0x3003) ||
         (c >= 0x3008 && c <= 0x3011) || (c >= 0xFF01 && c <= 0xFF0F) ||
         (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
         (c >= 0xFF5B && c <= 0xFF65);
}

// The separator that follows the first conversion in `fmt` that
// `is_anchor` accepts: the first character after it, blanks skipped, when
// that is punctuation; `fallback` when it is a word, another conversion or
// nothing.
template <typename Pred>
std::string SeparatorAfter(const std::string& fmt, bool utf8, Pred is_anchor,
                           const std::string& fallback) {
  for (size_t i = 0; i < fmt.size();) {
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      size_t length;
      CodePoint(fmt, i, utf8, length);
      i += length;
      continue;
    }
    const TConversion c = ParseConversion(fmt, i);
    i += c.length;
    if (!is_anchor(c.letter)) continue;
    while (i < fmt.size() && fmt[i] == ' ') ++i;
    if (i >= fmt.size() || fmt[i] == '%') return fallback;
    size_t length;
    const char32_t cp = CodePoint(fmt, i, utf8, length);
    return IsPunctuation(cp) ? fmt.substr(i, length) : fallback;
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

// The month and day names that the locale gives; English where it gives none.
template <typename Info>
void TakeNames(TFormatSettings& s, const Info& info) {
  auto take = [](auto& into, const auto& from) {
    for (size_t i = 0; i < into.size(); ++i) {
      if (!from[i].empty()) into[i] = from[i];
    }
  };
  take(s.ShortMonthNames, info.abmon);
  take(s.LongMonthNames, info.mon);
  take(s.ShortDayNames, info.abday);
  take(s.LongDayNames, info.day);
}

TFormatSettings& Current() {
  static TFormatSettings settings;
  return settings;
}

}  // namespace

std::string DatePictureFromStrftime(const std::string& d_fmt, const std::string& date_separator) {
  std::string fmt = ExpandComposites(d_fmt, "");
  std::string picture;
  for (size_t i = 0; i < fmt.size();) {
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      AppendLiteral(picture, fmt[i++], date_separator);
      continue;
    }
    const TConversion c = ParseConversion(fmt, i);
    i += c.length;
    switch (c.letter) {
      // Blank padding has no picture letter: the number is shown unpadded.
      case 'd':
      case 'e':
        picture += ZeroPadded(c) ? "dd" : "d";
        break;
      case 'm':
        picture += ZeroPadded(c) ? "mm" : "m";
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
  auto one_of = [](const char* letters) {
    return [letters](char c) { return c != 0 && std::strchr(letters, c) != nullptr; };
  };
  s.DateSeparator = SeparatorAfter(d_fmt, info.utf8, one_of("deymYbBhaAG"), "/");
  if (!d_fmt.empty()) s.ShortDateFormat = DatePictureFromStrftime(d_fmt, s.DateSeparator);

  std::string t_fmt = ExpandComposites(info.t_fmt, info.t_fmt_ampm);
  s.TimeSeparator = SeparatorAfter(t_fmt, info.utf8, one_of("HIkl"), ":");
  bool marker_seen = false;
  for (size_t i = 0; i < t_fmt.size();) {
    if (t_fmt[i] != '%') {
      ++i;
      continue;
    }
    const TConversion c = ParseConversion(t_fmt, i);
    i += c.length;
    if (c.letter == 'p' || c.letter == 'P') marker_seen = true;
    if (c.letter != 'H' && c.letter != 'I' && c.letter != 'k' && c.letter != 'l') continue;
    s.TwelveHourClock = c.letter == 'I' || c.letter == 'l';
    s.TimeLeadingZero = ZeroPadded(c);
    s.TimeMarkerFirst = marker_seen;
    break;
  }
  s.TimeAMString = info.am_str;
  s.TimePMString = info.pm_str;

  TakeNames(s, info);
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
  TakeNames(s, info);
  return s;
}

const TFormatSettings& FormatSettings() {
  return Current();
}

void LoadFormatSettings() {
  Current() = ReadUserFormatSettings();
}

}  // namespace korvelin
