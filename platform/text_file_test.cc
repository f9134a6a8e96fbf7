#include "platform/text_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/errors.h"
#include "platform/temp_folder_test.h"

namespace korvelin {
namespace {

using Lines = std::vector<std::string>;

Lines ReadAll(std::string_view bytes, size_t buffer = 7) {
  TMemorySource source(bytes);
  TTextReader reader(source, buffer);
  Lines lines;
  while (!reader.Eof()) lines.push_back(reader.ReadLine());
  return lines;
}

TEST(TextReader, FollowsTheLineRules) {
  using namespace std::string_literals;
  struct {
    const char* name;
    std::string bytes;
    Lines lines;
  } cases[] = {
      {"empty", "", {}},
      {"lf", "a\nb\n", {"a", "b"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"last line without lf", "a\nbc", {"a", "bc"}},
      {"cr inside a line vanishes", "a\rb\r\r\nc", {"ab", "c"}},
      {"lone cr does not end a line", "a\rb", {"ab"}},
      {"empty lines", "\n\r\n\n", {"", "", ""}},
      {"nul kept", "a\0b\n"s, {"a\0b"s}},
      {"ctrl-z mid line",
       "ab\x1A"
       "cd\nef\n",
       {"ab"}},
      {"ctrl-z at the end", "ab\n\x1A", {"ab"}},
      {"ctrl-z at the start",
       "\x1A"
       "ab\n",
       {}},
      {"only crs", "\r\r\r\r", {""}},
      {"lines longer than the buffer",
       "0123456789abcdef\r\nxyz0123456789",
       {"0123456789abcdef", "xyz0123456789"}},
  };
  for (const auto& c : cases) {
    for (size_t buffer : {1, 2, 7, 65536}) {
      EXPECT_EQ(ReadAll(c.bytes, buffer), c.lines) << c.name << " buffer " << buffer;
    }
  }
}

// A byte-order mark is dropped at the very start only; anywhere else, or
// cut short, it is ordinary bytes.
TEST(TextReader, DropsAByteOrderMarkAtTheStartOnly) {
  const std::string bom = "\xEF\xBB\xBF";
  struct {
    const char* name;
    std::string bytes;
    Lines lines;
    bool utf8;
  } cases[] = {
      {"at the start", bom + "x\r\ny\n", {"x", "y"}, true},
      {"alone", bom, {}, true},
      {"then an empty line", bom + "\n", {""}, true},
      {"then ctrl-z", bom + "\x1A" + "x", {}, true},
      {"twice: the second stays", bom + bom + "x", {bom + "x"}, true},
      {"on the second line", "a\n" + bom + "b", {"a", bom + "b"}, false},
      {"behind a carriage return", "\r" + bom + "x", {bom + "x"}, false},
      {"cut short", "\xEF\xBBx\n", {"\xEF\xBBx"}, false},
      {"its first byte only", "\xEF", {"\xEF"}, false},
      {"its first two bytes only", "\xEF\xBB", {"\xEF\xBB"}, false},
      {"the UTF-16 mark is no UTF-8 one", "\xFF\xFEx", {"\xFF\xFEx"}, false},
  };
  for (const auto& c : cases) {
    for (size_t buffer : {1, 2, 3, 7, 65536}) {
      SCOPED_TRACE(std::string(c.name) + ", buffer " + std::to_string(buffer));
      // Under the C locale (and a UTF-8 ANSI code page) UTF-8 stays as it is.
      if (!Utf8NeedsConversion()) {
        EXPECT_EQ(ReadAll(c.bytes, buffer), c.lines);
      }
      TMemorySource source(c.bytes);
      TTextReader reader(source, buffer);
      EXPECT_EQ(reader.Utf8(), c.utf8);
    }
  }
}

// After the mark each line is the program's text for its UTF-8; without the
// mark the bytes are kept.
TEST(TextReader, LinesAfterTheMarkAreConvertedFromUtf8) {
  const std::string line = "caf\xC3\xA9 \xE4\xB8\xAD";
  EXPECT_EQ(ReadAll("\xEF\xBB\xBF" + line + "\n" + line, 5),
            Lines({TextFromUtf8(line), TextFromUtf8(line)}));
  EXPECT_EQ(ReadAll(line + "\n"), Lines({line}));
  if (!Utf8NeedsConversion()) {
    EXPECT_EQ(TextFromUtf8(line), line);
  }
}

TEST(TextReader, ReadingAtTheEndGivesAnEmptyLine) {
  TMemorySource source("x\x1Ay");
  TTextReader reader(source);
  EXPECT_EQ(reader.ReadLine(), "x");
  EXPECT_TRUE(reader.Eof());
  EXPECT_EQ(reader.ReadLine(), "");
  EXPECT_EQ(reader.ReadLine(), "");

  TMemorySource empty("");
  TTextReader at_end(empty);
  EXPECT_EQ(at_end.ReadLine(), "");  // no end-of-file test first
  EXPECT_TRUE(at_end.Eof());
}

TEST(TextReader, ReadsALineOfSeveralMegabytesWhole) {
  std::string big(5 << 20, 'x');
  big[12345] = '\r';
  Lines lines = ReadAll(big + "\nend", 1 << 16);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), big.size() - 1);
  EXPECT_EQ(lines[1], "end");
}

int ErrorCodeOpening(const std::string& path) {
  try {
    TReadOnlyFile file(path);
    TTextReader reader(file);
    reader.ReadLine();
    file.Close();
  } catch (const EInOutError& e) {
    return e.ErrorCode();
  }
  return 0;
}

TEST_F(TempFolder, OpeningFailuresMapOntoTheClassicCodes) {
  std::ofstream(dir_ + "/present") << "x\n";
  MakeFolder(dir_ + "/folder");

  EXPECT_EQ(ErrorCodeOpening(dir_ + "/present"), 0);
  EXPECT_EQ(ErrorCodeOpening(dir_ + "/missing"), 2);
  EXPECT_EQ(ErrorCodeOpening(dir_ + "/no-such-folder/file"), 3);
  EXPECT_EQ(ErrorCodeOpening(dir_ + "/present/file"), 3);
  EXPECT_EQ(ErrorCodeOpening(dir_ + "/folder"), 5);
  // A file that this platform refuses to share or to show.
  const TLockedFile locked = LockFile(dir_ + "/locked");
  if (locked.code != 0) {
    EXPECT_EQ(ErrorCodeOpening(dir_ + "/locked"), locked.code);
  }
}

TEST_F(TempFolder, AnInputFileMayExistUnlessTheSystemSaysNothingIsThere) {
  std::ofstream(dir_ + "/present") << "x\n";
  MakeFolder(dir_ + "/folder");
  EXPECT_TRUE(InputFileMayExist(dir_ + "/present"));
  EXPECT_TRUE(InputFileMayExist(dir_ + "/folder"));  // reading it fails, but it is there
  EXPECT_FALSE(InputFileMayExist(dir_ + "/missing"));
  EXPECT_FALSE(InputFileMayExist(dir_ + "/no-such-folder/file"));
  // Held by another program, it is still there.
  const TLockedFile locked = LockFile(dir_ + "/locked");
  EXPECT_TRUE(InputFileMayExist(dir_ + "/locked"));
}

TEST(InOutError, MessagesFollowTheTable) {
  EXPECT_EQ(EInOutError(2).Message(), "File not found");
  EXPECT_EQ(EInOutError(3).Message(), "Invalid filename");
  EXPECT_EQ(EInOutError(5).Message(), "File access denied");
  EXPECT_EQ(EInOutError(101).Message(), "Disk full");
  EXPECT_EQ(EInOutError(77).Message(), "I/O error 77");
  EXPECT_STREQ(EInOutError(2).ClassName(), "EInOutError");
  // A platform error that has no classic code keeps its number and message
  // even where the number is also a classic code (EIO is 5).
  EInOutError io = EInOutError::FromPlatformError(EIO);
  EXPECT_EQ(io.Message(), "I/O error 5");
}

}  // namespace
}  // namespace korvelin
