// The real program under valgrind's memcheck against SQLite and PostgreSQL:
// no invalid access and no definite leak in the project's own code. (Not in
// the sanitizer build, whose runtime valgrind cannot run under.)
#include <gtest/gtest.h>

#include "tests/job.h"

namespace korvelin::test {
namespace {

#ifndef KORVELIN_SANITIZED
class Memcheck : public ::testing::TestWithParam<std::string> {};

TEST_P(Memcheck, RunIsClean) {
  KORVELIN_LINUX_ONLY("valgrind runs Linux programs");
  TJob job;
  auto db = MakeDatabase(GetParam());
  ASSERT_FALSE(HasFailure());
  job.Write("cnstring.txt", db->ConnectionString(job));
  job.Write("cmds.txt",
            "CREATE TEMPORARY TABLE memcheck (a INT, b VARCHAR(20));\n"
            "INSERT INTO memcheck VALUES (:a, 'x:y');\nSELECT * FROM nope_memcheck;\n"
            "SELECT * FROM memcheck;\n");
  int status = -1;
  std::string report = Shell(
      "cd / && LC_ALL=C valgrind --quiet --leak-check=full --errors-for-leak-kinds=definite "
      "--error-exitcode=99 --suppressions=" KORVELIN_SOURCE_DIR "/scripts/valgrind.supp " +
          ShellQuote(job.Path("korvelin")) + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << report;
  TLines lines = job.LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("Korvelin Finished..."));
}

INSTANTIATE_TEST_SUITE_P(Korvelin, Memcheck, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& info) { return info.param; });
#endif

}  // namespace
}  // namespace korvelin::test
