/*
 * Adds 20000 texts of 0 to 299 bytes, so the list spans several blocks and includes empty items.
 * It then adds a 3 MiB text, above the adoption threshold, whose buffer must be taken over. Order,
 * move and clear are then checked.
 */
#include "platform/string_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvelin {
namespace {

TEST(StringList, KeepsItemsInOrderAcrossBlocksAndAdoptsLargeOnes) {
  TStringList list;
  std::vector<std::string> expected;
  for (int i = 0; i < 20000; ++i) {
    std::string item(static_cast<size_t>(i % 300), static_cast<char>('a' + i % 26));
    list.Add(std::string_view(item));
    expected.push_back(item);
  }
  std::string big(3u << 20, 'z');
  const char* buffer = big.data();
  list.Add(std::move(big));
  ASSERT_EQ(list.size(), expected.size() + 1);
  EXPECT_EQ(list[list.size() - 1].data(), buffer);  // taken over, not copied
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(list[i], expected[i]) << i;
  TStringList moved = std::move(list);
  EXPECT_EQ(moved[19999], expected[19999]);
  moved.clear();
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace korvelin
