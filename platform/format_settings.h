// The user's regional settings for dates and times, as the date and time
// texts of the log need them. They are read once at start-up from the locale
// (LC_TIME), or on Windows from the user's regional settings; a program that never reads them gets
// the defaults below, which are also what the C and POSIX locales give.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace korvelin {

struct TFormatSettings {
  // The short date picture: d dd ddd dddd, m mm mmm mmmm, y yy yyyy, "/" for
  // the date separator, quoted text copied, letters in either case.
  std::string ShortDateFormat = "m/d/yy";
  std::string DateSeparator = "/";  // one character, possibly several bytes
  std::string TimeSeparator = ":";
  bool TwelveHourClock = true;
  bool TimeLeadingZero = false;
  bool TimeMarkerFirst = false;  // the AM/PM designator stands ahead of the time
  std::string TimeAMString = "am";
  std::string TimePMString = "pm";
  std::array<std::string, 12> ShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames = {"January",   "February", "March",    "April",
                                                "May",       "June",     "July",     "August",
                                                "September", "October",  "November", "December"};
  // Sunday first.
  std::array<std::string, 7> ShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string, 7> LongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                             "Thursday", "Friday", "Saturday"};
};

// What a locale says about dates and times, in its own (strftime) terms.
struct TLocaleTimeInfo {
  bool is_c_locale = true;  // C, POSIX and their variants: nothing readable
  bool utf8 = true;         // the locale's character set is UTF-8
  std::string d_fmt, t_fmt, t_fmt_ampm, am_str, pm_str;
  std::array<std::string, 12> abmon, mon;
  std::array<std::string, 7> abday, day;
};

// Maps locale facts onto the settings; pure. A C locale gives the defaults.
TFormatSettings SettingsFromLocale(const TLocaleTimeInfo& info);

// Translates a strftime date format into the short date picture language.
// Conversions map onto picture letters; literal text stays literal (quoted
// where it would otherwise read as picture letters).
std::string DatePictureFromStrftime(const std::string& d_fmt, const std::string& date_separator);

// Reads the facts of the process's current LC_TIME locale (nl_langinfo).
// POSIX build only.
TLocaleTimeInfo ReadLocaleTimeInfo();

// What the Windows regional settings say (GetLocaleInfoEx), as ANSI text.
// A setting that could not be read is left out. The separators are the first
// character of their setting.
struct TWindowsLocaleInfo {
  std::optional<std::string> short_date;                      // LOCALE_SSHORTDATE, e.g. "M/d/yyyy"
  std::optional<std::string> date_separator, time_separator;  // LOCALE_SDATE, LOCALE_STIME
  std::optional<std::string> twelve_hour;   // LOCALE_ITIME: "0" 12-hour, "1" 24-hour
  std::optional<std::string> leading_zero;  // LOCALE_ITLZERO: "1" leading zero
  std::optional<std::string> marker_first;  // LOCALE_ITIMEMARKPOSN: "1" ahead of the time
  std::optional<std::string> am, pm;        // LOCALE_S1159, LOCALE_S2359
  std::array<std::string, 12> abmon, mon;   // empty where unreadable
  std::array<std::string, 7> abday, day;    // Sunday first
};

// Maps the Windows settings onto the settings; pure. The short date picture
// is the locale's own, taken unchanged.
TFormatSettings SettingsFromWindowsLocale(const TWindowsLocaleInfo& info);

// Reads the user's regional settings: the locale of the environment
// (setlocale(LC_ALL, "")) on POSIX, the user's locale settings on Windows.
TFormatSettings ReadUserFormatSettings();

// The settings in force for the process. Defaults until LoadFormatSettings
// has run.
const TFormatSettings& FormatSettings();
// Reads the user's settings (ReadUserFormatSettings) once and makes them the
// ones in force.
void LoadFormatSettings();

}  // namespace korvelin
