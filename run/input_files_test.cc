/*
 * Tests the statement rule: SplitStatements over inputs covering line ends, byte-order marks,
 * Ctrl-Z, NUL and semicolons in odd places; ReadStatement against SplitStatements on the same
 * input; and a statement far larger than the reader's buffer. Each reader has a 5-byte buffer, so
 * most lines are read across several fills.
 */
#include "run/input_files.h"

#include <gtest/gtest.h>

namespace korvelin {
namespace {

std::vector<std::string> Split(std::string_view bytes) {
  TMemorySource source(bytes);
  TTextReader reader(source, 5);
  // The list starts with a stale entry, so each case also checks that SplitStatements empties it
  // first.
  TStringList list{"stale"};
  SplitStatements(reader, list);
  return {list.begin(), list.end()};
}

TEST(SplitStatements, ClosesAtLinesHoldingASemicolon) {
  using namespace std::string_literals;
  struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> statements;
  } cases[] = {
      {"empty file", "", {}},
      {"one", "SELECT 1;\n", {"SELECT 1;"}},
      {"crlf and lf alike", "A;\r\nB;\nC;", {"A;", "B;", "C;"}},
      {"three lines joined with nothing between",
       "SELECT\r\n  a\r\nFROM t;\r\n",
       {"SELECT  aFROM t;"}},
      {"two on one line", "A; B;\n", {"A; B;"}},
      {"text after the semicolon stays", "A; -- note\nB;\n", {"A; -- note", "B;"}},
      {"semicolon in a string counts", "SELECT ';'\nX;\n", {"SELECT ';'", "X;"}},
      {"lone semicolon line", ";\nA\n;\n", {";", "A;"}},
      {"rest after the last semicolon dropped", "A;\nB\nC\n", {"A;"}},
      {"empty lines add nothing", "A\n\n\nB;\n", {"AB;"}},
      {"cr inside a line vanishes", "A\rB;\n", {"AB;"}},
      {"a leading byte-order mark is dropped", "\xEF\xBB\xBFSELECT 1;\n", {"SELECT 1;"}},
      {"one further on stays",
       "A;\n\xEF\xBB\xBF"
       "B;\n",
       {"A;",
        "\xEF\xBB\xBF"
        "B;"}},
      {"nul kept", "A\0B;\n"s, {"A\0B;"s}},
      {"ctrl-z ends the input",
       "A;\nB;\x1A"
       "C;\nD;\n",
       {"A;", "B;"}},
      {"ctrl-z at the end adds no line", "A;\n\x1A", {"A;"}},
      {"duplicates kept in order", "B;\nA;\nB;\n", {"B;", "A;", "B;"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.bytes), c.statements) << c.name;
}

// One statement at a time: the statements of the list, each with where its
// lines start, and at the end what the run drops.
TEST(ReadStatement, GivesTheListsStatementsOneByOne) {
  // For each input, ReadStatement called until it returns false must give exactly the list
  // SplitStatements gives, the trailing text dropped in both.
  for (std::string_view bytes : {"", "A;\r\nB\n\nC;\nD", "\xEF\xBB\xBFSELECT\r\n  a\r\nFROM t;\r\n",
                                 "A;\nB;\x1A"
                                 "C;\n"}) {
    TMemorySource source(bytes);
    TTextReader reader(source, 5);
    std::vector<std::string> read;
    std::string statement;
    std::vector<size_t> starts;
    while (ReadStatement(reader, statement, starts)) read.push_back(statement);
    EXPECT_EQ(read, Split(bytes)) << bytes;
  }
  TMemorySource source("SELECT\r\n  a\n\nFROM t;\nX\n\n  Y");
  TTextReader reader(source, 5);
  std::string statement;
  std::vector<size_t> starts;
  ASSERT_TRUE(ReadStatement(reader, statement, starts));
  EXPECT_EQ(statement, "SELECT  aFROM t;");
  // "SELECT" starts at 0 and adds 6 bytes, "  a" starts at 6 and adds 3, and the empty line at 9
  // adds nothing, so "FROM t;" starts at 9 as well.
  EXPECT_EQ(starts, (std::vector<size_t>{0, 6, 9, 9}));
  EXPECT_FALSE(ReadStatement(reader, statement, starts));
  EXPECT_EQ(statement, "X  Y");
  // The false call still holds the dropped tail: "X" at 0, then the empty line and "  Y" both at
  // 1.
  EXPECT_EQ(starts, (std::vector<size_t>{0, 1, 1}));
}

TEST(SplitStatements, KeepsAHugeStatementWhole) {
  std::string big(8 << 20, 'x');
  std::vector<std::string> list = Split("SELECT '" + big + "';\nSELECT 2;\n");
  ASSERT_EQ(list.size(), 2u);
  // The statement is "SELECT '" (8 bytes), then big, then "';" (2 bytes), hence 10 more than big.
  EXPECT_EQ(list[0].size(), big.size() + 10);
  EXPECT_EQ(list[1], "SELECT 2;");
}

}  // namespace
}  // namespace korvelin
