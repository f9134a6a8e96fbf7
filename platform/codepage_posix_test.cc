#include <gtest/gtest.h>

#include "platform/codepage.h"

namespace korvelin {
namespace {

TEST(ConvertCharset, ConvertsAndKeepsWhatDoesNotConvert) {
  EXPECT_EQ(ConvertCharset("Gr\xFC\xDF"
                           "e",
                           "ISO-8859-1", "UTF-8"),
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  EXPECT_EQ(ConvertCharset("Gr\xC3\xBC\xC3\x9F"
                           "e",
                           "UTF-8", "ISO-8859-1"),
            "Gr\xFC\xDF"
            "e");
  // An invalid UTF-8 byte is kept as it is, and the rest still converts.
  EXPECT_EQ(ConvertCharset("a\xFF\xC3\xBC", "UTF-8", "ISO-8859-1"), "a\xFF\xFC");
  EXPECT_EQ(ConvertCharset(std::string(100000, 'x'), "ISO-8859-1", "UTF-8").size(), 100000u);
  EXPECT_EQ(ConvertCharset("x", "NO-SUCH-CHARSET", "UTF-8"), "x");
}

}  // namespace
}  // namespace korvelin
