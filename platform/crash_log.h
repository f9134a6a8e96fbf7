// The last word of a run that a fault ends: while a statement is marked as
// running, a crash of the process (on POSIX the fatal signals SIGSEGV,
// SIGBUS, SIGILL, SIGFPE and SIGABRT, on any thread; on Windows an
// exception that nothing handles, or abort) appends to the log file an
// empty line and "Fatal Error: the ODBC driver crashed (NAME) during
// statement #n", each with the log's prefix, and the process then ends as
// the fault would have ended it: the signal is raised again with its
// default action (a non-zero status), and on Windows the process ends with
// the exception's code (3 after abort). NAME is the signal's name; on
// Windows the exception's class in the same names (an access violation is
// SIGSEGV, a division by zero SIGFPE, ...), or "exception 0x" and its code
// in eight hexadecimal digits for another. Outside a statement a fault
// ends the process as it always did, without a line.
//
// What the handler needs is prepared here: it writes with the calls that
// are safe there (open, write, close), composes the line in a buffer of its
// own, allocates nothing and takes no lock; only the first fault writes.
// One TCrashLog at a time; it restores the handlers it replaced as it goes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvelin {

class TCrashLog {
 public:
  TCrashLog(std::string_view log_path, std::string_view prefix);
  ~TCrashLog();
  TCrashLog(const TCrashLog&) = delete;
  TCrashLog& operator=(const TCrashLog&) = delete;

  // Marks statement `number` (from 1) as running until the mark goes; it
  // also prepares the calling thread for a fault in deep recursion.
  class TDuring {
   public:
    ~TDuring();
    TDuring(const TDuring&) = delete;
    TDuring& operator=(const TDuring&) = delete;

   private:
    friend class TCrashLog;
    TDuring() = default;
  };
  [[nodiscard]] TDuring During(size_t number);
};

// Portable parts, shared by the platform files.
namespace crash_log {

// The text around the name and the number: what the handler puts together.
struct TLineParts {
  std::string head;  // prefix CR LF prefix "Fatal Error: the ODBC driver crashed ("
  std::string middle = ") during statement #";
  std::string tail = "\r\n";
};
TLineParts MakeLineParts(std::string_view prefix);

// Composes head + name + middle + number + tail into `out`, cut at `size`;
// gives the length. Safe in a signal handler.
size_t ComposeLine(const TLineParts& parts, const char* name, size_t number, char* out,
                   size_t size);

}  // namespace crash_log
}  // namespace korvelin
