/*
 * Turns a broken-down local time into the log's date and time texts. The date walks a picture
 * letter by letter, and the times are built field by field from the settings' clock flags.
 */
#include "platform/date_time.h"

#include <cctype>

namespace korvelin {
namespace {

// Pads with zeros up to at least `digits` and never cuts: (7, 2) gives "07", and (2026, 2) gives
// "2026". The sign of a negative value is dropped.
void AppendNumber(std::string& out, int value, int digits) {
  std::string text = std::to_string(value < 0 ? -value : value);
  if (static_cast<int>(text.size()) < digits) out.append(digits - text.size(), '0');
  out += text;
}

// Counts repeats of the letter at `pos` regardless of case, so "dDdd" gives 4.
size_t RunLength(const std::string& s, size_t pos) {
  char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(s[pos])));
  size_t end = pos;
  while (end < s.size() && std::tolower(static_cast<unsigned char>(s[end])) == lower) ++end;
  return end - pos;
}

// Maps 0 and 12 to 12 and 14 to 2, as a 12-hour clock shows them.
int TwelveHour(int hour) {
  return hour % 12 == 0 ? 12 : hour % 12;
}

}  // namespace

std::string FormatDatePicture(const std::string& picture, const TFormatSettings& s,
                              const TLocalTime& t) {
  std::string out;
  for (size_t i = 0; i < picture.size();) {
    char c = picture[i];
    switch (std::tolower(static_cast<unsigned char>(c))) {
      // Text up to the next quote of the same kind is copied as is. An unterminated quote copies
      // the rest of the picture, and `i` then passes the end, which stops the loop.
      case '"':
      case '\'': {
        size_t close = picture.find(c, i + 1);
        if (close == std::string::npos) close = picture.size();
        out.append(picture, i + 1, close - i - 1);
        i = close + 1;
        continue;
      }
      case '/':
        out += s.DateSeparator;
        ++i;
        continue;
      case 'd': {
        size_t n = RunLength(picture, i);
        // Normalizes into 0..6 even for a negative or large day, so the name lookup stays inside
        // its seven entries.
        int dow = ((t.day_of_week % 7) + 7) % 7;
        if (n == 1)
          AppendNumber(out, t.day, 1);
        else if (n == 2)
          AppendNumber(out, t.day, 2);
        else if (n == 3)
          out += s.ShortDayNames[dow];
        else
          out += s.LongDayNames[dow];
        i += n;
        continue;
      }
      case 'm': {
        size_t n = RunLength(picture, i);
        // The clamp guards only the name lookups. The numeric forms print `t.month` unchanged.
        int month = (t.month >= 1 && t.month <= 12) ? t.month : 1;
        if (n == 1)
          AppendNumber(out, t.month, 1);
        else if (n == 2)
          AppendNumber(out, t.month, 2);
        else if (n == 3)
          out += s.ShortMonthNames[month - 1];
        else
          out += s.LongMonthNames[month - 1];
        i += n;
        continue;
      }
      case 'y': {
        size_t n = RunLength(picture, i);
        // "y" and "yy" both give the year mod 100 in two digits (2009 gives "09"); three or more
        // letters give four digits.
        if (n <= 2)
          AppendNumber(out, t.year % 100, 2);
        else
          AppendNumber(out, t.year, 4);
        i += n;
        continue;
      }
      default:
        out += c;
        ++i;
    }
  }
  return out;
}

std::string FormatShortDate(const TFormatSettings& s, const TLocalTime& t) {
  return FormatDatePicture(s.ShortDateFormat, s, t);
}

std::string FormatLongTime(const TFormatSettings& s, const TLocalTime& t) {
  std::string out;
  // Minutes and seconds always take two digits; only the hour follows TimeLeadingZero. 14:05:09 on
  // a 12-hour clock without leading zero gives "2:05:09" and then the marker.
  AppendNumber(out, s.TwelveHourClock ? TwelveHour(t.hour) : t.hour, s.TimeLeadingZero ? 2 : 1);
  out += s.TimeSeparator;
  AppendNumber(out, t.minute, 2);
  out += s.TimeSeparator;
  AppendNumber(out, t.second, 2);
  if (!s.TwelveHourClock) return out;
  const std::string& marker = t.hour < 12 ? s.TimeAMString : s.TimePMString;
  return s.TimeMarkerFirst ? marker + " " + out : out + " " + marker;
}

// Ignores the clock flags and the marker strings; only the separator comes from `s`. 00:30:00
// gives "(12:30:00 AM)".
std::string FormatRunTime(const TFormatSettings& s, const TLocalTime& t) {
  std::string out = "(";
  AppendNumber(out, TwelveHour(t.hour), 2);
  out += s.TimeSeparator;
  AppendNumber(out, t.minute, 2);
  out += s.TimeSeparator;
  AppendNumber(out, t.second, 2);
  out += t.hour < 12 ? " AM)" : " PM)";
  return out;
}

}  // namespace korvelin
