// End-to-end test support: a job folder with the real program copied into
// it, the input files written as bytes, the program run as a user would run
// it, and the log read back as bytes. Also the expected shapes of a log, and
// the databases the tests run against, reached through their own clients.
//
// The same tests run against the Linux program and, built a second time with
// KORVELIN_RUNNER set to Wine's loader, against the Windows program: what
// differs between the two is computed here, not skipped.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvelin::test {

#ifdef KORVELIN_RUNNER
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif
// The program's file name in its job folder, as the failure report names it.
inline constexpr const char* kProgramName = kWindows ? "korvelin.exe" : "korvelin";
// Skips a test whose subject exists on Linux only.
#define KORVELIN_LINUX_ONLY(why) \
  if (::korvelin::test::kWindows) GTEST_SKIP() << "Linux only: " << why

// Text as the program writes it to standard error: its line feeds become
// CR LF on Windows.
std::string ErrText(const std::string& text);

struct TRun {
  int exit_code = -1;
  std::string out, err;
  double seconds = 0;
  long peak_rss_kib = 0;
};

class TJob {
 public:
  TJob();
  ~TJob();
  TJob(const TJob&) = delete;
  TJob& operator=(const TJob&) = delete;

  // A job folder named `name` (any characters) inside a temporary one.
  explicit TJob(const std::string& name);

  const std::string& Dir() const { return dir_; }
  // The program in the job folder.
  std::string Program() const { return Path(kProgramName); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, std::string_view bytes) const;
  // Runs the program in its folder with the locale variables replaced by
  // `env` (LC_ALL=C unless given; other variables in `env` replace their
  // namesakes) and the arguments `args`.
  TRun Run(const std::vector<std::string>& env = {"LC_ALL=C"},
           const std::vector<std::string>& args = {}) const;
  // Starts the program the same way and returns its process id at once.
  pid_t Start(const std::vector<std::string>& env = {"LC_ALL=C"},
              const std::vector<std::string>& args = {}) const;
  // Waits for a program that Start started; one that runs longer than
  // `limit_seconds` counts as hung: it is killed and a failure is recorded.
  TRun Wait(pid_t pid, double limit_seconds = 600) const;
  std::string LogBytes() const;
  // Waits, up to 20 seconds, until the log holds `text`; says whether it does.
  bool LogReaches(const std::string& text) const;
  // The log split at CR LF; a failure is recorded when the log does not end
  // with CR LF. (A driver's message may hold line feeds of its own.)
  std::vector<std::string> LogLines() const;

 private:
  std::string dir_;
  std::string remove_;            // what the destructor removes
  mutable int locale_lock_ = -1;  // held from Start to Wait under Wine
};

// The names in `folder`, sorted, but for "." and those starting with a dot.
std::vector<std::string> Entries(const std::string& folder);

// A small disk of its own in place of a folder, while it lives: a tmpfs
// with room for what `folder` holds and `kib` KiB more, mounted over it and
// given a copy of what the folder held; unmounted (by its path) when it
// goes, and the folder is as it was. Needs root: Ready() is false where it
// cannot be mounted, and a test skips.
class TSmallDisk {
 public:
  TSmallDisk(const std::string& folder, int kib);
  ~TSmallDisk();
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;
  bool Ready() const { return mounted_; }
  // Fills what room is left with a file of its own.
  void Fill() const;
  // Makes the disk read-only.
  void ReadOnly() const;

 private:
  std::string folder_;
  bool mounted_ = false;
};

// Holds a file open for writing from another process, as long as it lives:
// on Windows with read sharing only (a helper run by Wine), on Linux as a
// shell's open descriptor.
class THeldFile {
 public:
  explicit THeldFile(const std::string& path);
  ~THeldFile();
  THeldFile(const THeldFile&) = delete;
  THeldFile& operator=(const THeldFile&) = delete;

 private:
  FILE* holder_ = nullptr;
  int locale_lock_ = -1;
};

// Under Wine, a lock on the prefix's regional settings for a Windows program
// started with the locale variables in `env`: shared where they give en-US's
// settings, exclusive otherwise; a descriptor to close when the program has
// ended. -1 for the Linux program, which needs none.
int LockWineLocale(const std::vector<std::string>& env);

std::string ReadFile(const std::string& path);
// Runs a shell command; returns its standard output.
std::string Shell(const std::string& command, int* status = nullptr);
std::string ShellQuote(std::string_view text);
// The value of an environment variable that scripts/test sets; a failure
// when it is missing.
std::string RequireEnv(const char* name);

// Expected lines: an entry starting with "~" is a regular expression that
// must match the whole line, any other entry must equal it.
using TLines = std::vector<std::string>;
::testing::AssertionResult LinesMatch(const TLines& actual, const TLines& expected);
TLines operator+(TLines a, const TLines& b);
// A pattern for a line that contains `text` anywhere, line feeds allowed.
std::string Containing(const std::string& text);

// The stamps under the C locale: the built-in defaults on Linux; on Windows
// the settings Wine gives for it, those of en-US.
inline constexpr const char* kStampsC =
    kWindows ? R"( \[\d{1,2}/\d{1,2}/\d{4}\] \[\d{1,2}:\d{2}:\d{2} [AP]M\])"
             : R"( \[\d{1,2}/\d{1,2}/\d{2}\] \[\d{1,2}:\d{2}:\d{2} [ap]m\])";
TLines Head(const std::string& logged_connection_string, const char* stamps = kStampsC);
TLines Listing(const TLines& statements);
TLines RunningHeader();
TLines Ok(int n);
// `message` as for LinesMatch: a "~" entry is a pattern for the text after
// "Fatal Error: ".
TLines Failed(int n, const std::string& message);
TLines Tail(const char* stamps = kStampsC);

// A database that a job can run against, checked through its own client.
class TDatabase {
 public:
  virtual ~TDatabase() = default;
  virtual std::string Name() const = 0;
  virtual std::string ConnectionString(const TJob& job) const = 0;
  // The connection string as the log shows it.
  virtual std::string Masked(const TJob& job) const { return ConnectionString(job); }
  // One that cannot connect.
  virtual std::string Unreachable(const TJob& job) const = 0;
  // Runs SQL through the client; the rows, one a line, fields tab-separated.
  virtual std::string Query(const TJob& job, const std::string& sql) const = 0;
  virtual std::string HexOf(const std::string& column) const = 0;
  virtual bool MultiStatements() const { return true; }
};

std::unique_ptr<TDatabase> MakeDatabase(const std::string& name);

}  // namespace korvelin::test
