#include "db/watchdog.h"

#include <system_error>

namespace korvelin {

TWatchdog::~TWatchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    armed_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool TWatchdog::Arm(std::chrono::milliseconds delay, std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    fired_ = false;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread(&TWatchdog::Loop, this);
      } catch (const std::system_error&) {
        armed_ = false;
        action_ = nullptr;
        return false;
      }
    }
    deadline_ = std::chrono::steady_clock::now() + delay;
    action_ = std::move(action);
    armed_ = true;
    // A timer already sleeping towards an earlier deadline wakes then and
    // takes up the new one: no wake-up is needed on every statement.
    if (!idle_ && sleeping_until_ <= deadline_) return true;
  }
  wake_.notify_all();
  return true;
}

bool TWatchdog::Disarm() {
  std::lock_guard lock(mutex_);  // waits for a running action
  armed_ = false;
  action_ = nullptr;
  bool fired = fired_;
  fired_ = false;
  return fired;
}

void TWatchdog::Loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!armed_) {
      idle_ = true;
      wake_.wait(lock);
      idle_ = false;
      continue;
    }
    idle_ = false;
    sleeping_until_ = deadline_;
    if (wake_.wait_until(lock, sleeping_until_) == std::cv_status::timeout && armed_ &&
        std::chrono::steady_clock::now() >= deadline_) {
      armed_ = false;
      fired_ = true;
      if (action_) action_();  // under the lock: Disarm waits for it
    }
  }
}

}  // namespace korvelin
