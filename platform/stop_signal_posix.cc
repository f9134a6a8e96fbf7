// The handler only records the signal and writes one byte into a pipe (the
// calls that are safe there); a thread of the object's own reads the pipe
// and runs on_stop, where any call is allowed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/stop_signal.h"

namespace korvelin {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr size_t kCount = sizeof kStopSignals / sizeof kStopSignals[0];

struct TArmed {
  int pipe[2] = {-1, -1};
  std::atomic<int> received{0};
  struct sigaction previous[kCount];
  std::thread watcher;
};
TArmed* armed = nullptr;
static_assert(std::atomic<int>::is_always_lock_free);

void OnStopSignal(int number) {
  const int saved_errno = errno;
  int none = 0;
  if (!armed->received.compare_exchange_strong(none, number)) _exit(128 + number);
  const char byte = 's';
  while (write(armed->pipe[1], &byte, 1) == -1 && errno == EINTR) {
  }
  errno = saved_errno;
}

// Reads the pipe until the stop byte or the end byte comes.
void Watch(int fd, const std::function<void()>& on_stop) {
  for (;;) {
    char byte = 0;
    const ssize_t n = read(fd, &byte, 1);
    if (n == -1 && errno == EINTR) continue;
    if (n != 1 || byte == 'e') return;
    if (on_stop) on_stop();
  }
}

}  // namespace

TStopSignal::TStopSignal(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {
  armed = new TArmed;
  if (pipe2(armed->pipe, O_CLOEXEC) != 0) {
    // Without a pipe the signals keep their usual action: the process ends.
    delete armed;
    armed = nullptr;
    return;
  }
  // Blocked on the watcher thread, so that a handler never runs there.
  sigset_t stops, old;
  sigemptyset(&stops);
  for (int s : kStopSignals) sigaddset(&stops, s);
  pthread_sigmask(SIG_BLOCK, &stops, &old);
  try {
    armed->watcher = std::thread(Watch, armed->pipe[0], std::cref(on_stop_));
  } catch (...) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // The other stop signals wait while the handler runs: a second one then
  // finds the first recorded.
  for (int s : kStopSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kCount; ++i) sigaction(kStopSignals[i], &action, &armed->previous[i]);
}

TStopSignal::~TStopSignal() {
  if (!armed) return;
  for (size_t i = 0; i < kCount; ++i) sigaction(kStopSignals[i], &armed->previous[i], nullptr);
  const char end = 'e';
  while (write(armed->pipe[1], &end, 1) == -1 && errno == EINTR) {
  }
  if (armed->watcher.joinable()) armed->watcher.join();
  close(armed->pipe[0]);
  close(armed->pipe[1]);
  delete armed;
  armed = nullptr;
}

std::optional<TStopReason> TStopSignal::Stopped() const {
  const int number = armed ? armed->received.load() : 0;
  if (number == 0) return std::nullopt;
  const char* abbrev = sigabbrev_np(number);
  return TStopReason{number, abbrev ? std::string("SIG") + abbrev : std::to_string(number)};
}

}  // namespace korvelin
