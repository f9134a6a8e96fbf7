// The file operations of the log writer: a text file opened for one line at
// a time, appended to (with write access only, so that a log the job may
// write but not read is appended to like any other) or created anew, written
// with one system call per line and closed. Every operation gives 0 or the
// platform's error number (errno, or GetLastError on Windows) and never
// throws. Others may read the file while it is open; on Windows a second
// writer is refused. Opening never waits: a named pipe that nobody reads
// fails at once, one with a reader gets each line whole, and a reader that
// leaves makes the writes fail, never the program.
//
// On POSIX a line to a regular file costs three system calls (open, write,
// close) in a program that ignores SIGPIPE, as Korvelin does from its start;
// where SIGPIPE would end the program, each open also looks at what it opened
// (fstat), so that the writes to a pipe can hold the signal back. Whether
// SIGPIPE is ignored is read at the first open of each TLogFile, and again
// whenever a write finds a pipe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvelin {

class TLogFile {
 public:
  TLogFile() = default;
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  bool IsOpen() const { return handle_ != -1; }
  // Opens an existing file for appending. Closes any file open before.
  int OpenAppend(const std::string& path);
  // Opens the file for appending, creating it where it does not exist; an
  // existing file is never truncated. Closes any file open before.
  int CreateMissing(const std::string& path);
  // Creates the file anew, empty: an existing one is truncated (on Windows
  // keeping its hidden and system attributes). Closes any file open before.
  int Create(const std::string& path);
  // Appends the three parts as one write, going on after a partial one.
  int Write(std::string_view a, std::string_view b, std::string_view c);
  // Closes the file; an error also when none was open.
  int Close();

  // True when an error of OpenAppend says that there is no file (or no
  // folder) of that name, which CreateMissing may then create.
  static bool IsMissing(int error);

 private:
  std::intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE
  // POSIX: whether the writes hold SIGPIPE back (a pipe, where the signal
  // would end the program), and whether each open must look at what it
  // opened to know that (-1: not known before the first open).
  bool pipe_ = false;
  std::int8_t check_type_ = -1;
};

}  // namespace korvelin
