// Writes a few stamped lines with the installed TLogger into the file named
// by its argument: one line with the clock and settings in force, one with a
// clock and settings of its own, one fixed-width line with a prefix.
#include <korvelin/log/logger.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  korvelin::TLogger log(nullptr);
  log.SetFileName(argv[1]);
  log.SetOverWrite(true);
  log.SetActive(true);
  int lines = 0;
  log.SetOnLogging([&lines](korvelin::TComponent*) { ++lines; });
  log.SetStampDate(korvelin::ltBefore);
  log.SetStampTime(korvelin::ltAfter);
  log.Log("consumer started");
  log.SetOverWrite(false);

  korvelin::TFormatSettings settings;
  settings.ShortDateFormat = "yyyy-mm-dd";
  settings.TwelveHourClock = false;
  settings.TimeLeadingZero = true;
  log.SetFormatSettings(&settings);
  log.SetClock([] {
    korvelin::TLocalTime t;
    t.year = 2026;
    t.month = 12;
    t.day = 16;
    t.hour = 9;
    t.minute = 5;
    t.second = 7;
    return t;
  });
  log.SetLabel("job");
  log.SetStampDate(korvelin::ltAfter);
  log.SetStampTime(korvelin::ltBefore);
  log.Log("fixed clock");

  log.SetStampDate(korvelin::ltNone);
  log.SetStampTime(korvelin::ltNone);
  log.AddPrefix(">>");
  log.SetMaxLength(8);
  log.Log("cut");
  std::printf("%d lines\n", lines);
  return 0;
}
