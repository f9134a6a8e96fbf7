#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "platform/job_lock.h"

namespace korvelin {
namespace {

int OpenLockFile(const std::string& path, int flags) {
  // No link followed: the lock file is the job folder's own.
  return ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644);
}

// LOCK_NB: true when taken, false when another open file holds it.
bool TryFlock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

TJobLockState TJobLock::TryTake(const std::string& folder) {
  Release();
  const std::string path = folder + kJobLockFile;
  int fd = OpenLockFile(path, O_RDWR | O_CREAT);
  // A lock file that may be read but not written still locks.
  if (fd < 0) fd = OpenLockFile(path, O_RDONLY);
  if (fd < 0) return TJobLockState::kNoLockFile;
  if (!TryFlock(fd)) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return held ? TJobLockState::kHeld : TJobLockState::kNoLockFile;
  }
  handle_ = fd;
  const std::string text = std::to_string(static_cast<long>(::getpid())) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
  }
  return TJobLockState::kTaken;
}

void TJobLock::Release() {
  if (handle_ == -1) return;
  ::close(static_cast<int>(handle_));  // drops the lock
  handle_ = -1;
}

bool JobRunGoingOn(const std::string& folder) {
  const int fd = OpenLockFile(folder + kJobLockFile, O_RDONLY);
  if (fd < 0) return false;
  const bool free = TryFlock(fd);
  const bool held = !free && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

std::string ReadJobLockText(const std::string& path) {
  const int fd = OpenLockFile(path, O_RDONLY);
  if (fd < 0) return {};
  char text[32];
  ssize_t n = ::pread(fd, text, sizeof text, 0);
  ::close(fd);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

void PauseBriefly() {
  timespec pause{0, 10'000'000};
  ::nanosleep(&pause, nullptr);
}

}  // namespace korvelin
