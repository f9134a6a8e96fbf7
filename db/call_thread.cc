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
  std::condition_variable finished;  // the caller: the call returned, or a watched call began
  std::function<void()> call;
  std::exception_ptr failure;
  std::atomic<bool> pending{false};
  std::atomic<bool> done{false};
  std::atomic<bool> stopping{false};
  bool watched = false;  // the pending call is a RunWatched work

  // The watched call that the work is making in place, if any; all under
  // the mutex.
  bool in_call = false;
  std::optional<TClock::time_point> call_cancel_at;
  std::optional<TClock::time_point> call_give_up_at;
  const std::function<void()>* call_cancel = nullptr;
  bool cancelled = false;
  bool call_given_up = false;
  // A cancel under way, on a thread of its own (Run's or a watched call's);
  // under the mutex. Its end is told on both conditions below.
  bool cancelling = false;
  std::condition_variable cancel_over;  // the thread: the cancel returned
  // When the watcher looks next: a call whose deadline comes before it
  // wakes the watcher; any other it finds when it looks.
  TClock::time_point watcher_until = TClock::time_point::max();
  // Set by StopNow: every call is cancelled at once and given up then.
  std::optional<TClock::time_point> stop_give_up_at;

  // Brings the call's times forward to the stop's; under the mutex.
  void ApplyStop(TClock::time_point now) {
    if (!stop_give_up_at) return;
    if (call_cancel != nullptr && *call_cancel) call_cancel_at = now;
    if (!call_give_up_at || *stop_give_up_at < *call_give_up_at) call_give_up_at = stop_give_up_at;
  }

  void Loop();
  // Starts `cancel` on a thread of its own, `lock` being held on the mutex;
  // where no thread can be had, runs it here, outside the lock. Either way
  // `cancelling` holds until it has returned.
  static void StartCancel(const std::shared_ptr<TState>& self, std::unique_lock<std::mutex>& lock,
                          const std::function<void()>& cancel);
  void CancelOver();
  TOutcome CallInPlace(const std::function<void()>& call_here,
                       std::optional<TClock::time_point> cancel_at,
                       const std::function<void()>& cancel,
                       std::optional<TClock::time_point> give_up_at);
};

namespace {
// The state whose watched work this thread is running, if any.
thread_local const void* watching = nullptr;
}  // namespace

void TCallThread::TState::Loop() {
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
    const bool watch = watched;
    pending = false;
    lock.unlock();
    std::exception_ptr raised;
    watching = watch ? this : nullptr;
    try {
      work();
    } catch (...) {
      raised = std::current_exception();
    }
    watching = nullptr;
    // The call's captures go before the caller hears of its end.
    work = nullptr;
    lock.lock();
    failure = std::move(raised);
    done = true;
    // Costs nothing while the caller is still looking instead of sleeping.
    finished.notify_all();
  }
}

void TCallThread::TState::StartCancel(const std::shared_ptr<TState>& self,
                                      std::unique_lock<std::mutex>& lock,
                                      const std::function<void()>& cancel) {
  self->cancelling = true;
  try {
    // The thread keeps the state and its own copy of the cancel: a cancel
    // that never returns (a driver that waits for a frozen server's answer)
    // outlives the call and whoever waited for it.
    std::thread([self, cancel] {
      cancel();
      self->CancelOver();
    }).detach();
    return;
  } catch (...) {
    // No thread (the process is at its limit), or no memory for the copy.
  }
  lock.unlock();
  cancel();
  lock.lock();
  self->cancelling = false;
}

void TCallThread::TState::CancelOver() {
  {
    std::lock_guard lock(mutex);
    cancelling = false;
  }
  cancel_over.notify_all();
  finished.notify_all();
}

// On the thread, within a watched work: two uncontended locks, and a
// wake-up of the watcher only for a deadline sooner than it will look.
TCallThread::TOutcome TCallThread::TState::CallInPlace(
    const std::function<void()>& call_here, std::optional<TClock::time_point> cancel_at,
    const std::function<void()>& cancel, std::optional<TClock::time_point> give_up_at) {
  std::unique_lock lock(mutex);
  in_call = true;
  call_cancel_at = cancel ? cancel_at : std::nullopt;
  call_cancel = &cancel;
  call_give_up_at = give_up_at;
  cancelled = false;
  ApplyStop(TClock::now());
  std::optional<TClock::time_point> first = call_cancel_at ? call_cancel_at : call_give_up_at;
  const bool wake_watcher = first && *first < watcher_until;
  lock.unlock();
  if (wake_watcher) finished.notify_all();
  std::exception_ptr raised;
  try {
    call_here();
  } catch (...) {
    raised = std::current_exception();
  }
  lock.lock();
  // The cancel may use what the call used: it ends before anything goes on.
  cancel_over.wait(lock, [this] { return !cancelling; });
  if (call_given_up) {
    // The work went on without this thread: it stays here for good, and
    // touches nothing of the work again.
    for (;;) cancel_over.wait(lock);
  }
  in_call = false;
  call_cancel = nullptr;
  if (cancelled) return TOutcome::kReturnedAfterCancel;
  lock.unlock();
  if (raised) std::rethrow_exception(raised);
  return TOutcome::kReturned;
}

TCallThread::~TCallThread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  thread_.join();
}

bool TCallThread::Start() {
  if (thread_.joinable()) return true;
  std::lock_guard start(start_mutex_);
  try {
    state_ = std::make_shared<TState>();
    state_->stop_give_up_at = stop_give_up_at_;
    thread_ = std::thread([state = state_] { state->Loop(); });
    return true;
  } catch (const std::system_error&) {
    state_.reset();
    return false;
  }
}

void TCallThread::StopNow(TClock::duration grace) {
  std::lock_guard start(start_mutex_);
  const TClock::time_point now = TClock::now();
  stop_give_up_at_ = now + grace;
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop_give_up_at = stop_give_up_at_;
    if (state_->in_call) state_->ApplyStop(now);
  }
  state_->finished.notify_all();
}

bool TCallThread::HandOver(std::function<void()> work, bool watched) {
  if (!Start()) {
    work();
    return false;
  }
  TState& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    state.call = std::move(work);
    state.watched = watched;
    state.done = false;
    state.pending = true;
  }
  state.wake.notify_one();
  return true;
}

TCallThread::TOutcome TCallThread::Run(std::function<void()> call,
                                       std::optional<TClock::time_point> cancel_at,
                                       const std::function<void()>& cancel,
                                       std::optional<TClock::time_point> give_up_at) {
  if (state_ && watching == state_.get()) {
    return state_->CallInPlace(call, cancel_at, cancel, give_up_at);
  }
  if (given_up_) return TOutcome::kGivenUp;
  if (!HandOver(std::move(call), false)) return TOutcome::kReturned;
  TState& state = *state_;
  // A short call has returned before a sleep would have begun.
  SpinFor([&state] { return state.done.load(); }, kCallerSpin, cancel_at ? cancel_at : give_up_at);
  std::unique_lock lock(state.mutex);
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
    // On a thread of its own: a driver's cancel may wait for the call to
    // notice, or for a server that never answers. Until it has returned the
    // call's handles are not let go.
    if (cancel) TState::StartCancel(state_, lock, cancel);
    auto over = [&state] { return state.done.load() && !state.cancelling; };
    const bool in_time = give_up_at ? state.finished.wait_until(lock, *give_up_at, over)
                                    : (state.finished.wait(lock, over), true);
    if (in_time) return returned_as(TOutcome::kReturnedAfterCancel);
  }
  given_up_ = true;
  lock.unlock();
  thread_.detach();
  return TOutcome::kGivenUp;
}

TCallThread::TOutcome TCallThread::RunWatched(std::function<void()> work) {
  if (given_up_) return TOutcome::kGivenUp;
  if (!HandOver(std::move(work), true)) return TOutcome::kReturned;
  TState& state = *state_;
  std::unique_lock lock(state.mutex);
  for (;;) {
    if (state.done) {
      state.watcher_until = TClock::time_point::max();
      std::exception_ptr failure = std::exchange(state.failure, nullptr);
      if (failure) std::rethrow_exception(failure);
      return TOutcome::kReturned;
    }
    const TClock::time_point now = TClock::now();
    std::optional<TClock::time_point> next;
    if (state.in_call && state.call_cancel_at && !state.cancelled) {
      if (now < *state.call_cancel_at) {
        next = state.call_cancel_at;
      } else {
        // On a thread of its own, so that the give-up time holds whatever
        // the cancel does. The work's thread waits for it before it goes on.
        state.cancelled = true;
        TState::StartCancel(state_, lock, *state.call_cancel);
        state.cancel_over.notify_all();
        continue;
      }
    } else if (state.in_call && state.call_give_up_at) {
      if (now < *state.call_give_up_at) {
        next = state.call_give_up_at;
      } else {
        state.call_given_up = true;
        given_up_ = true;
        lock.unlock();
        thread_.detach();
        return TOutcome::kGivenUp;
      }
    }
    // Without a call to watch, look again a second on: the calls made
    // until then have deadlines later than that and need not wake us.
    state.watcher_until = next ? *next : now + 1s;
    state.finished.wait_until(lock, state.watcher_until);
  }
}

}  // namespace korvelin
