// The date picture formatter on any picture and any time fields. Property:
// a picture with no picture letters, quotes or "/" is copied as it is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/date_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  korvelin::TLocalTime t;
  t.year = (data[0] << 8 | data[1]) % 10000;
  t.month = 1 + data[2] % 12;
  t.day = 1 + data[3] % 31;
  t.day_of_week = data[4] % 7;
  t.hour = data[5] % 24;
  t.minute = data[6] % 60;
  t.second = data[7] % 60;
  std::string picture(reinterpret_cast<const char*>(data) + 8, size - 8);
  korvelin::TFormatSettings s;
  std::string out = korvelin::FormatDatePicture(picture, s, t);
  korvelin::FormatLongTime(s, t);
  korvelin::FormatRunTime(s, t);
  if (picture.find_first_of("dDmMyY/\"'") == std::string::npos && out != picture) std::abort();
  return 0;
}
