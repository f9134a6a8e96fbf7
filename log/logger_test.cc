#include "log/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/program_path.h"
#include "platform/temp_folder_test.h"

namespace korvelin {
namespace {

class LoggerTest : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    path_ = dir_ + "/test.log";
    settings_.ShortDateFormat = "dd.mm.yyyy";
    settings_.TwelveHourClock = false;
    settings_.TimeLeadingZero = true;
    now_.year = 2026;
    now_.month = 12;
    now_.day = 16;
    now_.hour = 14;
    now_.minute = 5;
    now_.second = 9;
  }

  // A logger on the test file with the fixed clock and settings, counting its events.
  std::unique_ptr<TLogger> MakeLogger() {
    auto log = std::make_unique<TLogger>(nullptr);
    log->SetFileName(path_);
    log->SetActive(true);
    log->SetClock([this] { return now_; });
    log->SetFormatSettings(&settings_);
    log->SetOnLogCreate([this](TComponent*) { ++created_; });
    log->SetOnLogError([this](TComponent*) { ++errors_; });
    log->SetOnLogging([this](TComponent*) { ++logged_; });
    return log;
  }

  std::string Content() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string path_;
  TFormatSettings settings_;
  TLocalTime now_;
  int created_ = 0, errors_ = 0, logged_ = 0;
};

TEST_F(LoggerTest, ComposesLinesAsItsPropertiesSay) {
  struct {
    const char* name;
    std::uint8_t max_length;
    TLogTimeStamp date, time;
    const char* label;
    std::vector<std::string> prefixes;
    std::string text;
    std::string line;
  } cases[] = {
      {"plain", 0, ltNone, ltNone, "", {}, "hello", "hello"},
      {"empty", 0, ltNone, ltNone, "", {}, "", ""},
      {"bytes unchanged",
       0,
       ltNone,
       ltNone,
       "",
       {},
       std::string("\xFF\x00\x1A", 3),
       std::string("\xFF\x00\x1A", 3)},
      {"padded", 10, ltNone, ltNone, "", {}, "abc", "abc       "},
      {"cut", 10, ltNone, ltNone, "", {}, "123456789012345", "1234567890"},
      {"no limit", 0, ltNone, ltNone, "", {}, std::string(1000, 'x'), std::string(1000, 'x')},
      {"both after", 0, ltAfter, ltAfter, "", {}, "t", "t [16.12.2026] [14:05:09]"},
      {"both before", 0, ltBefore, ltBefore, "L", {}, "t", "(L) [14:05:09] [16.12.2026] t"},
      {"time before, empty label", 0, ltNone, ltBefore, "", {}, "t", "() [14:05:09] t"},
      {"date before, time after", 0, ltBefore, ltAfter, "", {}, "t", "[16.12.2026] t [14:05:09]"},
      {"stamps outside the width", 4, ltAfter, ltNone, "", {}, "ab", "ab   [16.12.2026]"},
      {"prefixes grow", 0, ltNone, ltNone, "", {"A", "B"}, "t", "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = MakeLogger();
    log->SetOverWrite(true);
    log->SetMaxLength(c.max_length);
    log->SetStampDate(c.date);
    log->SetStampTime(c.time);
    log->SetLabel(c.label);
    std::string prefix;
    for (const auto& p : c.prefixes) {
      log->AddPrefix(p);
      prefix += p + " ";
    }
    log->Log(c.text);
    EXPECT_EQ(log->Line(), c.line);
    EXPECT_EQ(log->Prefix(), prefix);
    EXPECT_EQ(Content(), prefix + c.line + "\r\n");
  }
  EXPECT_EQ(errors_, 0);
}

TEST_F(LoggerTest, InactiveLoggerTouchesNothing) {
  std::ofstream(path_) << "kept";
  auto log = MakeLogger();
  log->SetOverWrite(true);
  log->SetActive(false);
  log->Log("lost");
  EXPECT_EQ(Content(), "kept");
  EXPECT_EQ(created_ + errors_ + logged_, 0);
  EXPECT_EQ(log->Line(), "");
}

TEST_F(LoggerTest, OverWriteKeepsOnlyTheLastLine) {
  auto log = MakeLogger();
  log->SetOverWrite(true);
  log->Log("one");
  log->Log("two");
  EXPECT_EQ(Content(), "two\r\n");
  EXPECT_EQ(created_, 2);
  EXPECT_EQ(logged_, 2);
}

TEST_F(LoggerTest, AppendsAndCreatesAMissingFile) {
  auto log = MakeLogger();
  log->Log("one");  // the file does not exist yet: created
  EXPECT_EQ(created_, 1);
  log->Log("two");
  EXPECT_EQ(created_, 1);
  unlink(path_.c_str());  // deleted between lines: created again
  log->Log("three");
  EXPECT_EQ(created_, 2);
  EXPECT_EQ(Content(), "three\r\n");
  EXPECT_EQ(errors_, 0);
}

TEST_F(LoggerTest, ReportsEveryFailureAndNeverThrows) {
  auto log = MakeLogger();
  log->SetFileName(dir_ + "/no-such-folder/x.log");
  EXPECT_NO_THROW(log->Log("lost"));
  EXPECT_EQ(errors_, 3);  // create, write, close
  EXPECT_EQ(created_, 1);
  EXPECT_EQ(logged_, 1);

  if (const std::string full = FullDevice(); !full.empty()) {
    errors_ = 0;
    log->SetFileName(full);  // opens, but every write fails
    log->Log("lost");
    EXPECT_EQ(errors_, 1);
  }

  // What is there but refuses the append is never created anew: open,
  // write and close fail.
  errors_ = created_ = 0;
  MakeFolder(dir_ + "/folder");
  log->SetFileName(dir_ + "/folder");
  log->Log("lost");
  EXPECT_EQ(errors_, 3);
  EXPECT_EQ(created_, 0);

  if (const std::string pipe = MakeFifo(dir_ + "/pipe"); !pipe.empty()) {
    errors_ = 0;
    log->SetFileName(pipe);  // nobody reads it: fails at once, never waits
    log->Log("lost");
    EXPECT_EQ(errors_, 3);
    EXPECT_EQ(created_, 0);
  }

  // Not to be opened for writing (held by another handle, or read-only).
  const TLockedFile locked = LockFile(dir_ + "/locked.log");
  if (locked.code != 0) {
    errors_ = 0;
    log->SetFileName(dir_ + "/locked.log");
    log->Log("lost");
    EXPECT_EQ(errors_, 3);
    EXPECT_EQ(created_, 0);
  }
}

// Where SIGPIPE would end the program (as in this test program), a reader of
// a named pipe that leaves in the middle of a line costs that line and the
// next ones, never the program.
TEST_F(LoggerTest, PipeReaderThatLeavesCostsLinesNeverTheProgram) {
  const std::string pipe = MakeFifo(dir_ + "/pipe");
  if (pipe.empty()) GTEST_SKIP() << "no named pipes here";
  std::thread reader([&pipe] {
    std::ifstream in(pipe, std::ios::binary);  // waits for the writer
    char part[1000];
    in.read(part, sizeof part);
  });  // and leaves
  auto log = MakeLogger();
  log->SetFileName(pipe);
  // Far more than the pipe holds: the writer waits for the reader, who
  // leaves. Until the reader is there, each open fails at once.
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 10000 && errors_ % 3 == 0; ++i) {
    log->Log(big);
    if (errors_ % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.join();
  EXPECT_EQ(errors_ % 3, 1) << "the write of the line fails";
  const int before = errors_;
  log->Log("lost");  // nobody reads: fails at once
  EXPECT_EQ(errors_, before + 3);
}

TEST_F(LoggerTest, UnsetEventsAreSkipped) {
  TLogger log(nullptr);
  log.SetFileName(dir_ + "/no-such-folder/x.log");
  log.SetActive(true);
  EXPECT_NO_THROW(log.Log("lost"));
}

TEST_F(LoggerTest, FileNameIsTrimmedAndDefaults) {
  TLogger log(nullptr);
  const std::string fallback = ChangeFileExt(ProgramPath(), ".LOG");
  EXPECT_EQ(log.FileName(), fallback);
  EXPECT_EQ(fallback.substr(fallback.size() - 4), ".LOG");
  log.SetFileName(" \t\n" + path_ + "\r ");
  EXPECT_EQ(log.FileName(), path_);
  log.SetFileName(path_);
  EXPECT_EQ(log.FileName(), path_);
  log.SetFileName("   ");
  EXPECT_EQ(log.FileName(), fallback);
}

TEST_F(LoggerTest, ConstructionDefaults) {
  TComponent owner(nullptr);
  auto* log = new TLogger(&owner);  // freed by its owner
  EXPECT_FALSE(log->Active());
  EXPECT_FALSE(log->OverWrite());
  EXPECT_EQ(log->MaxLength(), 0);
  EXPECT_EQ(log->StampDate(), ltNone);
  EXPECT_EQ(log->StampTime(), ltNone);
  EXPECT_EQ(log->Label(), "");
  EXPECT_EQ(log->Prefix(), "");
  EXPECT_FALSE(log->OnLogError() || log->OnLogCreate() || log->OnLogging());
  EXPECT_EQ(sizeof(TLogTimeStamp), 1u);
  EXPECT_EQ(static_cast<int>(ltAfter), 2);
}

}  // namespace
}  // namespace korvelin
