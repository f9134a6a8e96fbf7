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
//   cancelled (the outcome says so; its error is the cancel's). The cancel action
//   runs on the caller's thread, at most once per call.
// - A given-up call goes on running on its thread, which is never joined:
//   everything the call uses must stay alive until the process ends, and
//   the TCallThread takes no further calls.
// - Where no thread can be started (the process is at its limit), the call
//   runs on the caller's thread without deadlines; a later Run tries again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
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

  bool GivenUp() const { return given_up_; }

 private:
  struct TState;
  std::shared_ptr<TState> state_;
  std::thread thread_;
  bool given_up_ = false;
};

}  // namespace korvelin
