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
// The statement named is the one whose driver call crashed: the one that
// the faulting thread marked (a statement given up goes on in the driver on
// a thread of its own, and a later crash there is its own), or the one
// running now where the thread marked none. A fatal signal that another
// process sent (POSIX: kill or sigqueue, si_code SI_USER, SI_QUEUE or
// SI_TKILL with another process's id) is no crash: its line is "Fatal
// Error: stopped by NAME from process PID during statement #n", n the
// statement running now.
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
  // The line of a signal sent by another process.
  std::string stopped_head;  // prefix CR LF prefix "Fatal Error: stopped by "
  std::string from = " from process ";
  std::string stopped_middle = " during statement #";
};
TLineParts MakeLineParts(std::string_view prefix);

// Composes head + name + middle + number + tail into `out`, cut at `size`;
// gives the length. With a `sender` (a process id, not 0), the line of a
// signal sent by it: stopped_head + name + from + sender + stopped_middle +
// number + tail. Safe in a signal handler.
size_t ComposeLine(const TLineParts& parts, const char* name, size_t number, char* out, size_t size,
                   long sender = 0);

}  // namespace crash_log
}  // namespace korvelin
