/*
 * Checks ConvertCharset on known conversions, on bytes that do not convert, on long input and on
 * an unknown character set. Also checks that TStringList keeps twenty thousand small items in
 * order, takes over a large moved text, and survives being moved and cleared.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include "platform/string_list.h"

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
  // iconv_open fails for the unknown name, so the input comes back unchanged.
  EXPECT_EQ(ConvertCharset("x", "NO-SUCH-CHARSET", "UTF-8"), "x");
}

TEST(StringList, KeepsItemsInOrderAcrossBlocksAndAdoptsLargeOnes) {
  TStringList list;
  std::vector<std::string> expected;
  for (int i = 0; i < 20000; ++i) {
    // Lengths cycle through 0 to 299, so empty items are included.
    std::string item(static_cast<size_t>(i % 300), static_cast<char>('a' + i % 26));
    list.Add(std::string_view(item));
    expected.push_back(item);
  }
  std::string big(3u << 20, 'z');
  const char* buffer = big.data();
  list.Add(std::move(big));
  ASSERT_EQ(list.size(), expected.size() + 1);
  // Equal data pointers show that the moved string's own buffer is kept.
  EXPECT_EQ(list[list.size() - 1].data(), buffer);  // taken over, not copied
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(list[i], expected[i]) << i;
  TStringList moved = std::move(list);
  EXPECT_EQ(moved[19999], expected[19999]);
  moved.clear();
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace korvelin
