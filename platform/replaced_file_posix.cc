#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/replaced_file.h"
#include "platform/user_texts.h"

namespace korvelin {

TReplacingFile::TReplacingFile(const std::string& target, TKind kind, bool owner_only)
    : target_(target), kind_(kind) {
  struct stat st {};
  mode_t mode = owner_only ? 0600 : 0666;
  bool keep_mode = false;
  if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // The link stays; the file it points to is the one replaced.
    std::unique_ptr<char, decltype(&free)> real(realpath(target.c_str(), nullptr), &free);
    if (real) target_ = real.get();
  }
  if (kind == kReplace && stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    keep_mode = true;
  }
  const std::string stem = target_ + ".tmp" + std::to_string(getpid());
  for (int attempt = 0; handle_ < 0; ++attempt) {
    temporary_ = attempt == 0 ? stem : stem + "." + std::to_string(attempt);
    const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      handle_ = fd;
    } else if (errno != EEXIST || attempt >= 100) {
      temporary_.clear();
      Fail(errno);
      return;
    }
  }
  // The mode asked for, whatever the umask left of it, where it matters:
  // an owner-only file, and the mode of the file replaced.
  if ((owner_only || keep_mode) && fchmod(static_cast<int>(handle_), mode) != 0) Fail(errno);
}

TReplacingFile::~TReplacingFile() {
  Discard();
}

void TReplacingFile::Fail(int platform_error) {
  if (error_.empty()) error_ = SystemErrorText(platform_error);
}

void TReplacingFile::Discard() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

bool TReplacingFile::Write(std::string_view bytes) {
  if (handle_ < 0 || !error_.empty()) return false;
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Fail(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string TReplacingFile::Commit() {
  if (handle_ >= 0 && error_.empty()) {
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    // On the disk before the name moves: a crash then leaves the old file
    // or the new one, never an empty one.
    if (fsync(fd) != 0 && errno != EINVAL) Fail(errno);
    if (::close(fd) != 0 && error_.empty()) Fail(errno);
  }
  if (error_.empty()) {
    if (kind_ == kNew) {
      if (::link(temporary_.c_str(), target_.c_str()) != 0) Fail(errno);
    } else if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
      Fail(errno);
    } else {
      temporary_.clear();
    }
  }
  Discard();
  return error_;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace korvelin
