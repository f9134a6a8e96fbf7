#include "db/call_thread.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

namespace korvelin {
namespace {

using namespace std::chrono_literals;

// How long each side looks for the other before it sleeps. A statement of an
// embedded database returns in microseconds, and the run writes its next log
// lines in about as long: waking a sleeping thread for each would cost more
// than the work (on a virtual machine, a wake-up is a trip through the
// hypervisor). On one processor, looking only delays the other side.
constexpr auto kCallerSpin = 50us;
constexpr auto kThreadSpin = 200us;

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Looks at `ready` until it holds, `spin` has passed or `until` has come.
// Between looks the processor is offered to any other thread that is ready
// to run, so that on a busy machine looking costs the work of others little.
template <typename TReady>
bool SpinFor(TReady ready, TCallThread::TClock::duration spin,
             std::optional<TCallThread::TClock::time_point> until = std::nullopt) {
  static const bool several_processors = std::thread::hardware_concurrency() > 1;
  if (!several_processors) return ready();
  for (int i = 0; i < 64; ++i) {
    if (ready()) return true;
    Relax();
  }
  auto end = TCallThread::TClock::now() + spin;
  if (until && *until < end) end = *until;
  for (;;) {
    if (ready()) return true;
    std::this_thread::yield();
    if (TCallThread::TClock::now() >= end) return ready();
  }
}

}  // namespace

// Shared by the caller and the thread: a given-up thread keeps it alive.
// `pending` and `done` are written under the mutex and may be looked at
// without it; whoever sleeps does so on a condition, under the mutex, so a
// notification is never lost.
struct TCallThread::TState {
  std::mutex mutex;
  std::condition_variable wake;      // the thread: a call, or the end
  std::condition_variable finished;  // the caller: the call returned
  std::function<void()> call;
  std::exception_ptr failure;
  std::atomic<bool> pending{false};
  std::atomic<bool> done{false};
  std::atomic<bool> stopping{false};

  void Loop() {
    auto has_work = [this] { return pending.load() || stopping.load(); };
    for (;;) {
      std::unique_lock lock(mutex, std::defer_lock);
      if (SpinFor(has_work, kThreadSpin)) {
        lock.lock();
      } else {
        lock.lock();
        wake.wait(lock, has_work);
      }
      if (!pending) return;
      std::function<void()> work = std::move(call);
      pending = false;
      lock.unlock();
      std::exception_ptr raised;
      try {
        work();
      } catch (...) {
        raised = std::current_exception();
      }
      // The call's captures go before the caller hears of its end.
      work = nullptr;
      lock.lock();
      failure = std::move(raised);
      done = true;
      // Costs nothing while the caller is still looking instead of sleeping.
      finished.notify_all();
    }
  }
};

TCallThread::~TCallThread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  thread_.join();
}

TCallThread::TOutcome TCallThread::Run(std::function<void()> call,
                                       std::optional<TClock::time_point> cancel_at,
                                       const std::function<void()>& cancel,
                                       std::optional<TClock::time_point> give_up_at) {
  if (given_up_) return TOutcome::kGivenUp;
  if (!thread_.joinable()) {
    try {
      state_ = std::make_shared<TState>();
      thread_ = std::thread([state = state_] { state->Loop(); });
    } catch (const std::system_error&) {
      state_.reset();
      call();
      return TOutcome::kReturned;
    }
  }
  TState& state = *state_;
  std::unique_lock lock(state.mutex);
  state.call = std::move(call);
  state.done = false;
  state.pending = true;
  lock.unlock();
  state.wake.notify_one();
  // A short call has returned before a sleep would have begun.
  SpinFor([&state] { return state.done.load(); }, kCallerSpin, cancel_at ? cancel_at : give_up_at);
  lock.lock();
  auto returned = [&state] { return state.done.load(); };
  auto wait = [&](std::optional<TClock::time_point> until) {
    if (!until) {
      state.finished.wait(lock, returned);
      return true;
    }
    return state.finished.wait_until(lock, *until, returned);
  };
  // A cancelled call's own error is the cancel's doing: only the outcome
  // tells.
  auto returned_as = [&](TOutcome outcome) {
    std::exception_ptr failure = std::exchange(state.failure, nullptr);
    if (failure && outcome == TOutcome::kReturned) std::rethrow_exception(failure);
    return outcome;
  };
  if (!cancel_at) {
    if (wait(give_up_at)) return returned_as(TOutcome::kReturned);
  } else {
    if (wait(cancel_at)) return returned_as(TOutcome::kReturned);
    if (cancel) {
      // Outside the lock: a driver's cancel may wait for the call to notice.
      lock.unlock();
      cancel();
      lock.lock();
    }
    if (wait(give_up_at)) return returned_as(TOutcome::kReturnedAfterCancel);
  }
  given_up_ = true;
  lock.unlock();
  thread_.detach();
  return TOutcome::kGivenUp;
}

}  // namespace korvelin
