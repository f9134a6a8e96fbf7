// A one-shot timer on a thread of its own, for cancelling a statement that
// runs past its time while the run's thread waits inside the driver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace korvelin {

class TWatchdog {
 public:
  TWatchdog() = default;
  ~TWatchdog();
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;

  // Runs `action` once after `delay`, unless Disarm comes first. False, and
  // the action never runs, when no thread can be started for the timer (the
  // process is at its limit); a later Arm tries again.
  bool Arm(std::chrono::milliseconds delay, std::function<void()> action);
  // Stops the timer; true when the action ran. Returns only after an action
  // that had started has finished.
  bool Disarm();

 private:
  void Loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool armed_ = false;
  bool fired_ = false;
  bool stopping_ = false;
  bool idle_ = true;  // the timer thread waits with no deadline
  std::chrono::steady_clock::time_point sleeping_until_;
  std::chrono::steady_clock::time_point deadline_;
  std::function<void()> action_;
};

}  // namespace korvelin
