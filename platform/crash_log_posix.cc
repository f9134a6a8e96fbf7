#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/crash_log.h"

namespace korvelin {
namespace {

struct TSignal {
  int number;
  const char* name;
};
constexpr TSignal kFatal[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"},
};
constexpr size_t kSignals = sizeof kFatal / sizeof kFatal[0];

// Everything the handler reads, written before the handlers are in place.
struct TArmed {
  std::string path;
  crash_log::TLineParts parts;
  struct sigaction previous[kSignals];
  std::atomic<size_t> statement{0};
  std::atomic<bool> written{false};
};
TArmed* armed = nullptr;
static_assert(std::atomic<size_t>::is_always_lock_free);
// The statement whose driver calls this thread makes; 0 for none.
thread_local size_t thread_statement = 0;

// The process that sent the signal, where another one did; 0 otherwise.
long Sender(const siginfo_t* info) {
  if (info == nullptr) return 0;
  const bool sent =
      info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL;
  return sent && info->si_pid != getpid() ? static_cast<long>(info->si_pid) : 0;
}

void OnFatalSignal(int number, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const char* name = nullptr;
  for (const TSignal& s : kFatal) {
    if (s.number == number) name = s.name;
  }
  const long sender = Sender(info);
  const size_t current = armed ? armed->statement.load() : 0;
  // A fault is the statement's whose call faulted; a signal from another
  // process comes to any thread and stops the statement running now.
  const size_t statement = sender == 0 && thread_statement != 0 ? thread_statement : current;
  if (name && statement != 0 && !armed->written.exchange(true)) {
    char line[512];
    const size_t length =
        crash_log::ComposeLine(armed->parts, name, statement, line, sizeof line, sender);
    const int fd =
        open(armed->path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd != -1) {
      for (size_t at = 0; at < length;) {
        const ssize_t n = write(fd, line + at, length - at);
        if (n > 0) {
          at += static_cast<size_t>(n);
        } else if (n == -1 && errno == EINTR) {
          continue;
        } else {
          break;
        }
      }
      close(fd);
    }
  }
  // The process ends as the signal would have ended it: with the default
  // action, the signal being raised again once the handler returns (it is
  // blocked until then).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(number, &fallback, nullptr);
  raise(number);
  errno = saved_errno;
}

// A thread's own stack for the handler, so that a fault of a stack that
// has run out still gets its line. Freed when the thread ends.
struct TAlternateStack {
  void* memory = nullptr;
  ~TAlternateStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(memory);
  }
  void Ensure() {
    if (memory) return;
    stack_t current{};
    // One set up by another (a sanitizer's) is kept.
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    constexpr size_t kSize = 64 * 1024;
    void* block = std::malloc(kSize);
    if (!block) return;
    stack_t stack{};
    stack.ss_sp = block;
    stack.ss_size = kSize;
    if (sigaltstack(&stack, nullptr) != 0) {
      std::free(block);
      return;
    }
    memory = block;
  }
};

}  // namespace

TCrashLog::TCrashLog(std::string_view log_path, std::string_view prefix) {
  // Never freed: a thread given up inside a driver may still fault and
  // read it after its TCrashLog is gone. No handler is in place here.
  if (!armed) armed = new TArmed;
  TArmed* state = armed;
  state->path.assign(log_path);
  state->parts = crash_log::MakeLineParts(prefix);
  state->written = false;
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignals; ++i) sigaction(kFatal[i].number, &action, &state->previous[i]);
}

TCrashLog::~TCrashLog() {
  for (size_t i = 0; i < kSignals; ++i) sigaction(kFatal[i].number, &armed->previous[i], nullptr);
  armed->statement = 0;
}

TCrashLog::TDuring TCrashLog::During(size_t number) {
  thread_local TAlternateStack stack;
  stack.Ensure();
  armed->statement = number;
  thread_statement = number;
  return TDuring();
}

TCrashLog::TDuring::~TDuring() {
  if (armed) armed->statement = 0;
  thread_statement = 0;
}

}  // namespace korvelin
