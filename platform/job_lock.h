// One run of a job at a time. A run takes the lock of its job folder before
// it touches anything there and holds it to its end; a start that finds it
// held runs nothing and says which process holds it.
//
// The lock is the system's own lock on the file Korvelin.lock in the job
// folder: flock(2) on POSIX, LockFileEx on Windows (an exclusive lock of one
// byte at kJobLockOffset, far past the text, so that the text stays
// readable). The system drops it with the process however that ends, a kill
// included: a killed run never blocks the next one, and the file never
// needs removing by hand. The file is created by the first run and left in
// place; removing it at the end would let a start lock a file that the next
// start no longer sees. Its text is the holder's process id in decimal and
// a line feed, written once the lock is taken; it names the holder in
// reports and means nothing while the lock is free.
//
// What a caller may rely on:
// - the file's name and place: kJobLockFile in the job folder;
// - TJobLock::TryTake never waits, and a lock taken is held until the
//   object is destroyed or released;
// - the lock belongs to the open file, not to the process: a second
//   TryTake, or JobRunGoingOn, in the process that holds it finds it held;
// - JobRunGoingOn is a non-blocking try that gives the lock back at once
//   and creates nothing: a folder without the file has no run going on;
// - other programs may test the lock the same way (flock with LOCK_EX |
//   LOCK_NB on POSIX, LockFileEx of that byte with
//   LOCKFILE_FAIL_IMMEDIATELY on Windows).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvelin {

inline constexpr const char* kJobLockFile = "Korvelin.lock";
inline constexpr std::uint64_t kJobLockOffset = std::uint64_t{1} << 40;

enum class TJobLockState {
  kTaken,       // this object holds the lock now
  kHeld,        // another run holds it
  kNoLockFile,  // the file can be neither created nor opened (a folder
                // that may not be written, for instance): no lock
};

class TJobLock {
 public:
  TJobLock() = default;
  ~TJobLock() { Release(); }
  TJobLock(TJobLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  TJobLock& operator=(TJobLock&& other) noexcept;
  TJobLock(const TJobLock&) = delete;
  TJobLock& operator=(const TJobLock&) = delete;

  // Tries to take the lock of the job in `folder` (ending in its
  // separator), creating the lock file when it is missing, and on success
  // writes this process's id into it.
  TJobLockState TryTake(const std::string& folder);
  bool Taken() const { return handle_ != -1; }
  void Release();

 private:
  std::intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE
};

// Whether a run of the job in `folder` holds its lock now.
bool JobRunGoingOn(const std::string& folder);

// The process id that the holder of the lock in `folder` wrote, 0 when it
// cannot be read (a holder that has not yet written it is waited for a
// moment).
long JobLockHolder(const std::string& folder);

// The message of a start that found the lock held: it names the folder and
// the process that holds it.
std::string JobRunGoingOnMessage(const std::string& folder);

// The process id in a lock file's text, 0 when it holds none.
long ParseJobLockText(std::string_view text);

// Platform parts, for job_lock.cc.
std::string ReadJobLockText(const std::string& path);
void PauseBriefly();

}  // namespace korvelin
