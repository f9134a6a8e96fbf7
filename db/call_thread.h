// The thread on which one database session's driver calls run, so that the
// run's own thread waits for each call with a deadline instead of inside the
// driver. A call still running at its deadline is cancelled; one that has
// not returned a grace period later is given up, and the run goes on
// without it.
//
// What a caller may rely on:
// - Every call of one TCallThread runs on the same thread, one at a time
//   (some drivers' locks belong to the thread that took them).
// - Run returns only when the call has returned or has been given up; an
//   exception the call raised is raised again by Run, unless the call was
//   cancelled (the outcome says so; its error is the cancel's). The cancel
//   action runs at most once per call, on a thread of its own, so that the
//   give-up time holds whatever the cancel does (a driver's cancel may wait
//   for ever on a server that does not answer). The call is not over until
//   its cancel has returned too: one whose cancel has not returned by the
//   give-up time is given up, even where the call itself returned. A cancel
//   that never returns keeps its thread and a copy of the action for good.
//   Where no thread can be had for it, the cancel runs on the watching
//   thread, and the give-up time waits for it.
// - RunWatched hands a whole piece of work to the thread. The calls that the
//   work makes through Run are made in place, with no hand-over, and are
//   watched from the thread that waits in RunWatched: it runs each one's
//   cancel at its deadline, and gives the call up at its give-up time. Then
//   RunWatched returns kGivenUp and the work never goes on: the thread stays
//   where the call left it, and not one more line of the work runs.
// - A given-up call goes on running on its thread, which is never joined:
//   everything the call (or the work around it) uses must stay alive until
//   the process ends, and the TCallThread takes no further calls.
// - Where no thread can be started (the process is at its limit), the call
//   or the work runs on the caller's thread without deadlines; a later Run
//   tries again.
// - StopNow, from any thread, brings the deadlines of a watched work
//   forward: the call under way now, and each later one, is cancelled at
//   once and given up `grace` after the stop, unless its own times come
//   sooner.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace korvelin {

class TCallThread {
 public:
  using TClock = std::chrono::steady_clock;
  enum class TOutcome { kReturned, kReturnedAfterCancel, kGivenUp };

  TCallThread() = default;
  ~TCallThread();
  TCallThread(const TCallThread&) = delete;
  TCallThread& operator=(const TCallThread&) = delete;

  // Runs `call`; at `cancel_at` (if given) runs `cancel` (if given), and at
  // `give_up_at` (if given) stops waiting.
  TOutcome Run(std::function<void()> call, std::optional<TClock::time_point> cancel_at,
               const std::function<void()>& cancel, std::optional<TClock::time_point> give_up_at);

  // Runs `work` on the thread, watching the calls it makes (above). Returns
  // kReturned or kGivenUp; an exception the work raised is raised again.
  TOutcome RunWatched(std::function<void()> work);

  bool GivenUp() const { return given_up_; }

  void StopNow(TClock::duration grace);

 private:
  struct TState;
  bool Start();
  // Gives `work` to the thread; where none can be started, runs it here
  // and returns false.
  bool HandOver(std::function<void()> work, bool watched);
  std::shared_ptr<TState> state_;
  // Held while state_ is made, and by StopNow, which another thread calls.
  std::mutex start_mutex_;
  std::optional<TClock::time_point> stop_give_up_at_;
  std::thread thread_;
  bool given_up_ = false;
};

}  // namespace korvelin
