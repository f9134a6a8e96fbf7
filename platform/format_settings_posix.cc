/*
 * Reads the LC_TIME facts of the current locale through nl_langinfo and hands them to
 * SettingsFromLocale. ReadUserFormatSettings first switches every locale category to the
 * environment's locale, so the facts it reads afterwards are the user's.
 */
#include <langinfo.h>

#include <clocale>

#include "platform/format_settings.h"

namespace korvelin {

TLocaleTimeInfo ReadLocaleTimeInfo() {
  TLocaleTimeInfo info;
  const char* name = std::setlocale(LC_TIME, nullptr);
  std::string locale_name = name ? name : "C";
  // "C", "POSIX" and any name beginning with "C." (C.UTF-8, for instance) count as C locales,
  // whose formats SettingsFromLocale does not map.
  info.is_c_locale =
      locale_name == "C" || locale_name == "POSIX" || locale_name.rfind("C.", 0) == 0;
  std::string codeset = nl_langinfo(CODESET);
  // Only these two spellings of the codeset count as UTF-8; any other leaves utf8 false.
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
  // nl_langinfo may return a buffer that a later call overwrites, so each result is copied into a
  // string at once.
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

TFormatSettings ReadUserFormatSettings() {
  // This changes every category of the whole process, and the change stays after the return.
  std::setlocale(LC_ALL, "");
  return SettingsFromLocale(ReadLocaleTimeInfo());
}

}  // namespace korvelin
