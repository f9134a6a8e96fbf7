#include "sql/utf16.h"

#include <gtest/gtest.h>

namespace korvelin::sql {
namespace {

TEST(DecodeUtf16, EitherByteOrderGivesTheSameUtf8) {
  using namespace std::string_literals;
  // "Sé€" and U+1F600, a surrogate pair.
  const std::string le =
      "\xFF\xFE"
      "S\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE"s;
  const std::string be =
      "\xFE\xFF"
      "\0S\0\xE9\x20\xAC\xD8\x3D\xDE\x00"s;
  ASSERT_EQ(Utf16Mark(le), TUtf16::kLittleEndian);
  ASSERT_EQ(Utf16Mark(be), TUtf16::kBigEndian);
  EXPECT_EQ(Utf16Mark("\xEF\xBB\xBFS"), TUtf16::kNone);
  for (const std::string& s : {le, be}) {
    TUtf16Text t = DecodeUtf16(s, Utf16Mark(s));
    EXPECT_EQ(t.utf8, "S\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(t.bad, 0u);
  }
  // A lone surrogate and an odd last byte stand as U+FFFD, counted.
  TUtf16Text bad = DecodeUtf16(
      "\xFF\xFE\x00\xD8"
      "a\0x"s,
      TUtf16::kLittleEndian);
  EXPECT_EQ(bad.utf8,
            "\xEF\xBF\xBD"
            "a\xEF\xBF\xBD");
  EXPECT_EQ(bad.bad, 2u);
}

}  // namespace
}  // namespace korvelin::sql
