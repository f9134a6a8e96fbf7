#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>

#include "platform/crash_log.h"
#include "platform/wide_text.h"

namespace korvelin {
namespace {

// Everything the filter reads, written before it is in place: a fault may
// have left the heap unusable.
struct TArmed {
  std::wstring path;
  crash_log::TLineParts parts;
  LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;
  void (*previous_abort)(int) = SIG_DFL;
  std::atomic<size_t> statement{0};
  std::atomic<bool> written{false};
};
TArmed* armed = nullptr;
// The statement whose driver calls this thread makes; 0 for none.
thread_local size_t thread_statement = 0;

// The signal of POSIX that stands for the exception, as the log names it.
const char* NameOf(DWORD code, char* other, size_t size) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_GUARD_PAGE:
      return "SIGSEGV";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return "SIGBUS";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
      return "SIGILL";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
      return "SIGFPE";
    default:
      break;
  }
  static const char kHex[] = "0123456789ABCDEF";
  const char kLead[] = "exception 0x";
  size_t at = 0;
  for (const char* c = kLead; *c && at + 1 < size; ++c) other[at++] = *c;
  for (int shift = 28; shift >= 0 && at + 1 < size; shift -= 4)
    other[at++] = kHex[(code >> shift) & 0xF];
  other[at] = '\0';
  return other;
}

// True when it wrote the line (the first fault during a statement).
bool WriteLine(const char* name) {
  // The statement whose call faulted: this thread's, else the one running.
  const size_t current = armed ? armed->statement.load() : 0;
  const size_t statement = thread_statement != 0 ? thread_statement : current;
  if (statement == 0 || armed->written.exchange(true)) return false;
  char line[512];
  const size_t length = crash_log::ComposeLine(armed->parts, name, statement, line, sizeof line);
  // As the log writer opens it: append access alone, others may read.
  HANDLE file = CreateFileW(armed->path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return true;
  DWORD written = 0;
  WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
  CloseHandle(file);
  return true;
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  const DWORD code = pointers->ExceptionRecord->ExceptionCode;
  char other[32];
  if (WriteLine(NameOf(code, other, sizeof other))) {
    // Ends here, as an unattended run must: no error dialog that waits for
    // someone to close it; the exception's code is the exit code, as
    // Windows gives it to a process that a fault ends.
    TerminateProcess(GetCurrentProcess(), code);
  }
  if (armed && armed->previous_filter) return armed->previous_filter(pointers);
  return EXCEPTION_CONTINUE_SEARCH;
}

// abort() ends the process with exit code 3 once the handler returns.
void OnAbort(int) {
  WriteLine("SIGABRT");
}

}  // namespace

TCrashLog::TCrashLog(std::string_view log_path, std::string_view prefix) {
  // Never freed: a thread given up inside a driver may still fault and
  // read it after its TCrashLog is gone. No filter is in place here.
  if (!armed) armed = new TArmed;
  armed->path = WidePath(log_path);
  armed->parts = crash_log::MakeLineParts(prefix);
  armed->written = false;
  armed->previous_filter = SetUnhandledExceptionFilter(OnUnhandledException);
  armed->previous_abort = std::signal(SIGABRT, OnAbort);
}

TCrashLog::~TCrashLog() {
  SetUnhandledExceptionFilter(armed->previous_filter);
  std::signal(SIGABRT, armed->previous_abort == SIG_ERR ? SIG_DFL : armed->previous_abort);
  armed->statement = 0;
}

TCrashLog::TDuring TCrashLog::During(size_t number) {
  armed->statement = number;
  thread_statement = number;
  return TDuring();
}

TCrashLog::TDuring::~TDuring() {
  if (armed) armed->statement = 0;
  thread_statement = 0;
}

}  // namespace korvelin
