// The file operations of the log writer: a text file opened for one line at
// a time, either appended to or created anew, written with one system call
// per line and closed. Every operation gives 0 or the platform's error
// number (errno, or GetLastError on Windows) and never throws. Others may
// read the file while it is open; on Windows a second writer is refused.
// Opening never waits: a named pipe that nobody reads fails at once, one with
// a reader gets each line whole, and a reader that leaves makes the writes
// fail, never the program.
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
  // Creates the file anew, empty. Closes any file open before.
  int Create(const std::string& path);
  // Appends the three parts as one write, going on after a partial one.
  int Write(std::string_view a, std::string_view b, std::string_view c);
  // Closes the file; an error also when none was open.
  int Close();

 private:
  std::intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE
  bool pipe_ = false;          // a named pipe, whose reader may leave (POSIX)
};

}  // namespace korvelin
