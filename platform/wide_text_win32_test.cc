#include <gtest/gtest.h>

#include "platform/codepage.h"
#include "platform/wide_text.h"

namespace korvelin {
namespace {

// Under Wine with LC_ALL=C the ANSI code page is 1252.
TEST(WideText, AnsiTextAndUtf8Paths) {
  EXPECT_EQ(WideFromAnsi("Gr\xFC\xDF"
                         "e \x80"),
            L"Gr\u00FC\u00DFe \u20AC");
  EXPECT_EQ(AnsiFromWide(L"Gr\u00FC\u00DFe \u20AC"),
            "Gr\xFC\xDF"
            "e \x80");
  EXPECT_EQ(WidePath("C:\\j\xC3\xB6"
                     "b \xE4\xB8\xAD"),
            L"C:\\j\u00F6b \u4E2D");
  EXPECT_EQ(PathFromWide(L"C:\\j\u00F6b \u4E2D"),
            "C:\\j\xC3\xB6"
            "b \xE4\xB8\xAD");
  // Not UTF-8: read as ANSI text.
  EXPECT_EQ(WidePath("C:\\j\xF6"
                     "b"),
            L"C:\\j\u00F6b");
  EXPECT_EQ(WidePath(""), L"");
  EXPECT_EQ(AnsiToUtf8("\x80"), "\xE2\x82\xAC");
  EXPECT_EQ(Utf8ToAnsi("\xE2\x82\xAC"), "\x80");
}

}  // namespace
}  // namespace korvelin
