/*
 * Tests for TReplacingFile, WriteFileWhole and SameFile, each run in a fresh folder from
 * TempFolder. The target keeps its old bytes until Commit, and a writer dropped without Commit
 * leaves it untouched. kNew refuses a target that exists. After each case the folder lists only
 * the expected names, so no temporary file outlives its writer.
 */
#include "platform/replaced_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/temp_folder_test.h"

namespace korvelin {
namespace {

namespace fs = std::filesystem;

class ReplacedFile : public TempFolder {
 protected:
  // Builds a path inside this test's own folder, so every case writes only there.
  std::string Path(const char* name) const { return (fs::path(dir_) / name).string(); }
  static void Put(const std::string& path, const std::string& bytes) {
    // The temporary stream flushes and closes at the end of this statement, so the bytes are on
    // disk before any later read.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The names in the folder: no temporary file may be left behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    // Sorted so the comparison with the expected names does not depend on the order the folder is
    // listed in.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ReplacedFile, TheTargetChangesOnlyAtCommit) {
  const std::string target = Path("out.txt");
  Put(target, "old");
  {
    TReplacingFile file(target);
    ASSERT_EQ(file.Error(), "");
    EXPECT_TRUE(file.Write("new "));
    EXPECT_TRUE(file.Write("text"));
    // Still the old text: the written bytes sit in the temporary file until Commit renames it over
    // the target.
    EXPECT_EQ(Read(target), "old");
    EXPECT_EQ(file.Commit(), "");
  }
  EXPECT_EQ(Read(target), "new text");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.txt"});
}

TEST_F(ReplacedFile, ADroppedWriterLeavesTheTargetAsItWas) {
  const std::string target = Path("out.txt");
  Put(target, "old");
  {
    TReplacingFile file(target);
    // No Commit follows, so the destructor's Discard closes and deletes the temporary file.
    file.Write("half");
  }
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.txt"});
}

TEST_F(ReplacedFile, ANewFileIsNeverPutOverOneThatExists) {
  const std::string target = Path("new.txt");
  EXPECT_EQ(WriteFileWhole(target, "first", TReplacingFile::kNew), "");
  // The second write must fail with a non-empty error text and leave the first text in place.
  EXPECT_NE(WriteFileWhole(target, "second", TReplacingFile::kNew), "");
  EXPECT_EQ(Read(target), "first");
  EXPECT_EQ(Names(), std::vector<std::string>{"new.txt"});
}

TEST_F(ReplacedFile, AFolderThatCannotBeWrittenIsAnError) {
  EXPECT_NE(WriteFileWhole(Path("no-such-folder/out.txt"), "x"), "");
}

TEST_F(ReplacedFile, SameFileKnowsLinksAndCopies) {
  const std::string a = Path("a.txt"), copy = Path("copy.txt");
  Put(a, "x");
  Put(copy, "x");
  EXPECT_TRUE(SameFile(a, a));
  EXPECT_FALSE(SameFile(a, copy));
  // A missing path has no identity to compare, so the answer is false rather than an error.
  EXPECT_FALSE(SameFile(a, Path("missing.txt")));
  std::error_code ec;
  fs::create_hard_link(a, Path("hard.txt"), ec);
  // The file system or the user's rights may not allow links, so each check runs only where the
  // link was made.
  if (!ec) {
    EXPECT_TRUE(SameFile(a, Path("hard.txt")));
  }
  fs::create_symlink(a, Path("soft.txt"), ec);
  if (!ec) {
    EXPECT_TRUE(SameFile(Path("soft.txt"), a));
  }
}

TEST_F(ReplacedFile, ALinkStaysALinkToTheNewText) {
  const std::string a = Path("a.txt"), link = Path("link.txt");
  Put(a, "old");
  std::error_code ec;
  fs::create_symlink(a, link, ec);
  // Writing through the link must change the file it points to and leave the link itself in place.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  EXPECT_EQ(WriteFileWhole(link, "new"), "");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read(a), "new");
}

}  // namespace
}  // namespace korvelin
