/*
 * Reads the user's regional settings with GetLocaleInfoEx into a TWindowsLocaleInfo and hands that
 * to SettingsFromWindowsLocale. Each setting is read as wide text and converted to ANSI. A setting
 * that cannot be read stays unset, and a name that cannot be read becomes an empty string.
 */
#include <windows.h>

#include <optional>

#include "platform/format_settings.h"
#include "platform/wide_text.h"

namespace korvelin {
namespace {

std::optional<std::wstring> Read(LCTYPE type) {
  wchar_t buffer[256];
  // A setting longer than the 256-character buffer makes the call fail, so it counts as
  // unreadable.
  int n = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, type, buffer, 256);
  if (n <= 0) return std::nullopt;
  // The returned count includes the terminating null, which is cut off here; a count of 1
  // therefore gives an empty string.
  return std::wstring(buffer, static_cast<size_t>(n - 1));
}

std::optional<std::string> ReadAnsi(LCTYPE type) {
  std::optional<std::wstring> wide = Read(type);
  if (!wide) return std::nullopt;
  return AnsiFromWide(*wide);
}

// The first character of a setting, a surrogate pair kept whole.
std::optional<std::string> ReadFirstCharacter(LCTYPE type) {
  std::optional<std::wstring> wide = Read(type);
  if (!wide || wide->empty()) return std::nullopt;
  // A high surrogate that is the last unit of the setting is taken alone.
  size_t length = IS_HIGH_SURROGATE((*wide)[0]) && wide->size() > 1 ? 2 : 1;
  return AnsiFromWide(std::wstring_view(*wide).substr(0, length));
}

}  // namespace

TFormatSettings ReadUserFormatSettings() {
  TWindowsLocaleInfo info;
  info.short_date = ReadAnsi(LOCALE_SSHORTDATE);
  info.date_separator = ReadFirstCharacter(LOCALE_SDATE);
  info.time_separator = ReadFirstCharacter(LOCALE_STIME);
  info.twelve_hour = ReadAnsi(LOCALE_ITIME);
  info.leading_zero = ReadAnsi(LOCALE_ITLZERO);
  info.marker_first = ReadAnsi(LOCALE_ITIMEMARKPOSN);
  info.am = ReadAnsi(LOCALE_S1159);
  info.pm = ReadAnsi(LOCALE_S2359);
  for (int i = 0; i < 12; ++i) {
    info.abmon[i] = ReadAnsi(LOCALE_SABBREVMONTHNAME1 + i).value_or("");
    info.mon[i] = ReadAnsi(LOCALE_SMONTHNAME1 + i).value_or("");
  }
  // Windows counts the days from Monday (1) to Sunday (7).
  for (int i = 0; i < 7; ++i) {
    // Maps the Sunday-first index to Windows' Monday-first offset: i = 0 gives 6 (the seventh
    // name, Sunday), and i = 1 gives 0 (Monday).
    int windows_day = (i + 6) % 7;
    info.abday[i] = ReadAnsi(LOCALE_SABBREVDAYNAME1 + windows_day).value_or("");
    info.day[i] = ReadAnsi(LOCALE_SDAYNAME1 + windows_day).value_or("");
  }
  return SettingsFromWindowsLocale(info);
}

}  // namespace korvelin
