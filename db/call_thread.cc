#include "db/call_thread.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

namespace korvelin {

// Shared by the caller and the thread: a given-up thread keeps it alive.
struct TCallThread::TState {
  std::mutex mutex;
  std::condition_variable wake;      // the thread: a call, or the end
  std::condition_variable finished;  // the caller: the call returned
  std::function<void()> call;
  std::exception_ptr failure;
  bool pending = false;
  bool done = false;
  bool stopping = false;

  void Loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return pending || stopping; });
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
  std::unique_lock lock(state_->mutex);
  state_->call = std::move(call);
  state_->pending = true;
  state_->done = false;
  state_->wake.notify_one();
  auto returned = [this] { return state_->done; };
  auto wait = [&](std::optional<TClock::time_point> until) {
    if (!until) {
      state_->finished.wait(lock, returned);
      return true;
    }
    return state_->finished.wait_until(lock, *until, returned);
  };
  // A cancelled call's own error is the cancel's doing: only the outcome
  // tells.
  auto returned_as = [&](TOutcome outcome) {
    std::exception_ptr failure = std::exchange(state_->failure, nullptr);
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
