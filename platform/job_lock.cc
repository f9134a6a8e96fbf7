/*
 * Holds the parts of the job lock common to both platforms: moving a TJobLock, reading the
 * holder's process id from the lock file, and building the message for a start that found the lock
 * held.
 */
#include "platform/job_lock.h"

#include <charconv>

#include "platform/user_texts.h"

namespace korvelin {

TJobLock& TJobLock::operator=(TJobLock&& other) noexcept {
  if (this != &other) {
    // The lock this object held is dropped before it takes over the other object's handle, and the
    // moved-from object is left holding nothing.
    Release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

long ParseJobLockText(std::string_view text) {
  long pid = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The text must begin with a positive decimal number followed at once by a line feed. "1234\n"
  // gives 1234, while "1234", "12x\n", "0\n" and empty text give 0, so a half-written file reads
  // as having no holder.
  if (error != std::errc() || end == text.data() || pid <= 0) return 0;
  if (end == text.data() + text.size() || *end != '\n') return 0;
  return pid;
}

long JobLockHolder(const std::string& folder) {
  // The holder writes its id just after it took the lock: a few tries
  // bridge that moment.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Tries up to 20 times with a pause between tries, about 200 ms in all with the 10 ms pauses
    // of the platform parts.
    if (long pid = ParseJobLockText(ReadJobLockText(folder + kJobLockFile)); pid != 0) return pid;
    PauseBriefly();
  }
  return 0;
}

std::string JobRunGoingOnMessage(const std::string& folder) {
  const long pid = JobLockHolder(folder);
  return "A run of the job in " + PathText(folder) + " is going on (" +
         (pid != 0 ? "process " + std::to_string(pid) : std::string("process unknown")) +
         ", which holds " + kJobLockFile + "); this start runs nothing";
}

}  // namespace korvelin
