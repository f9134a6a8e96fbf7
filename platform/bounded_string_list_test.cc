#include "platform/bounded_string_list.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/temp_folder_test.h"

namespace korvelin {
namespace {

class BoundedStringList : public TempFolder {
 protected:
  size_t Entries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++n;
    return n;
  }
};

// The texts come back as added, in order, from memory and from the file
// alike, as often as the list is read; the file is the process's own.
TEST_F(BoundedStringList, GivesBackEveryTextInOrderFromMemoryAndFile) {
  std::vector<std::string> texts = {"SELECT 1;", "", std::string(3 << 20, 'x'), "a;"};
  for (int i = 0; i < 5000; ++i)
    texts.push_back("INSERT INTO t VALUES (" + std::to_string(i) + ");");
  texts.push_back(std::string(1 << 20, '\0'));
  texts.push_back("last;");
  {
    TBoundedStringList list(dir_ + "/", 1000);
    for (size_t i = 0; i < texts.size(); ++i) {
      std::string copy = texts[i];
      if (i % 2 == 0) {
        list.Add(std::move(copy));
      } else {
        list.Add(std::string_view(copy));
      }
    }
    ASSERT_EQ(list.size(), texts.size());
    EXPECT_GT(list.SpilledBytes(), (4u << 20));
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(list.At(i), texts[i]) << pass << " " << i;
    }
    EXPECT_EQ(list.At(3000), texts[3000]);  // back to an earlier one
    EXPECT_EQ(list.At(3001), texts[3001]);
#ifndef _WIN32
    EXPECT_EQ(Entries(), 0u) << "the file has no name";
#endif
  }
  EXPECT_EQ(Entries(), 0u);
}

TEST_F(BoundedStringList, SmallListsStayInMemory) {
  TBoundedStringList list(dir_ + "/");
  for (int i = 0; i < 1000; ++i) list.Add(std::string("SELECT 1;"));
  EXPECT_EQ(list.SpilledBytes(), 0u);
  EXPECT_EQ(list.At(999), "SELECT 1;");
  list.clear();
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace korvelin
