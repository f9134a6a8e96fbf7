// What `korvelin-job` asks of the system about runs, one file per platform:
// whether a korvelin run of a job folder is going on now (`log` tells a log
// still being written from one whose writer was killed), reading a log while
// its run writes it, and starting the job's program and waiting for it
// (`run`). On Linux the processes are read from /proc; on Windows from a
// snapshot of the processes, each korvelin.exe asked for its image's path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/text_file.h"

namespace korvelin::job {

// True when a process whose program file is named korvelin (or
// korvelin.exe) was started by a path in `folder`: the run's own job folder
// (on Windows: whose image lies in `folder`, the exe's own job folder).
bool KorvelinRunsIn(const std::string& folder);

// A log opened for reading while its run may write it. On Windows it shares
// reading, writing and deleting, so that the run's log writer, which opens
// the file for each line, is never refused while it is read. Reads past
// the end give 0 and may give more once the file has grown. Raises the
// input error of TReadOnlyFile when it cannot be opened.
std::unique_ptr<TByteSource> OpenLogForReading(const std::string& path);

// The size and last change of a file, to tell whether a program wrote it;
// `exists` false when there is none.
struct TFileStamp {
  bool exists = false;
  std::uint64_t size = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const TFileStamp&) const = default;
};
TFileStamp StampOf(const std::string& path);

bool StandardErrorIsTerminal();
// Columns of the terminal on standard error; 80 when it cannot be had.
int TerminalWidth();

// How a started program ended: its exit code, or the signal (POSIX) that
// ended it.
struct TProgramEnd {
  bool signalled = false;
  int code = 0;        // the exit code, or the signal's number
  std::string signal;  // "SIGKILL" when signalled
};

// The job's program started as cron or the Task Scheduler starts it: by its
// full path, in the working folder `folder`, with no arguments, the tool's
// standard streams and environment. The destructor of one still running
// waits for it. While it runs, a SIGINT, SIGTERM or SIGHUP that reaches
// this process does not end it but is passed on to the program, which then
// stops its run and ends; the program runs in a process group of its own,
// so that a terminal's Ctrl+C reaches it through this process only, once.
// On Windows the program hears the console's Ctrl+C, Ctrl+Break and close
// itself, and this process only waits for it.
class TStartedProgram {
 public:
  // Raises Exception when the program cannot be started.
  TStartedProgram(const std::string& program, const std::string& folder);
  ~TStartedProgram();
  TStartedProgram(const TStartedProgram&) = delete;
  TStartedProgram& operator=(const TStartedProgram&) = delete;

  // Waits at most `milliseconds`; true once the program has ended.
  bool Wait(int milliseconds, TProgramEnd& end);

 private:
  // The signals go back to what they were once the program has ended.
  void Ended();
  std::intptr_t handle_ = -1;  // a process id, or a Windows process HANDLE
  bool ended_ = false;
};

// An exclusive lock of the file `path` (made when missing), held while the
// object lives and dropped by the system with the process (flock,
// LockFileEx): a killed holder never blocks the next. Null when another
// process holds it; `why` is then "" when another process holds it, and the
// system's reason when the file can be neither made nor opened (a folder
// that cannot be written).
class TFileLock {
 public:
  static std::unique_ptr<TFileLock> Try(const std::string& path, std::string& why);
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

 private:
  TFileLock() = default;
  std::intptr_t handle_ = -1;
};

// The names of the entries of `folder` (not "." and ".."); none when it
// cannot be read.
std::vector<std::string> FolderEntries(const std::string& folder);

}  // namespace korvelin::job
