#include "db/param_markers.h"

#include <gtest/gtest.h>

namespace korvelin {
namespace {

TEST(RewriteParamMarkers, FollowsTheScanRules) {
  struct {
    const char* in;
    const char* out;
    int parameters;
  } cases[] = {
      {"SELECT 1;", "SELECT 1;", 0},
      {"INSERT INTO t VALUES (:a, :b);", "INSERT INTO t VALUES (?, ?);", 2},
      {"SELECT ':a', \":b\", `:c`", "SELECT ':a', \":b\", `:c`", 0},
      {"SELECT '5'::::int", "SELECT '5'::int", 0},
      {"SELECT 5::int", "SELECT 5:int", 0},
      {"WHERE a=:x\r\nAND b=:y\n", "WHERE a=?\r\nAND b=?\n", 2},
      {"VALUES(:x;:y)", "VALUES(?;?)", 2},
      {"x = :", "x = ?", 1},
      {"x = :name", "x = ?", 1},
      // One flag for all three quotes: a ' closes what a " opened.
      {"SELECT \"a' :b", "SELECT \"a' ?", 1},
      // A quote inside a name toggles the flag; the name then runs on.
      {"x = :a'b c)d' e", "x = ? e", 1},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    TMarkerScan scan = RewriteParamMarkers(c.in);
    EXPECT_EQ(scan.text, c.out) << c.in;
    EXPECT_EQ(scan.parameters, c.parameters) << c.in;
  }
}

}  // namespace
}  // namespace korvelin
