/*
 * Opens and reads a file on POSIX for TTextReader, turning each system error into an EInOutError
 * that carries the classic code and the file's path. InOutCodeForError maps errno to a code, and
 * RaiseFor falls back to the platform error itself when no code applies; the constructor, Read and
 * Close all raise through it. The constructor checks the file type right after opening, so a
 * folder or device is refused before any read. It also records the size of a regular file, so that
 * Remaining can subtract the bytes Read has counted.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/program_path.h"
#include "platform/text_file.h"

namespace korvelin {
namespace {

[[noreturn]] void Raise(EInOutError error, const std::string& path) {
  error.SetPath(path);
  throw error;
}

[[noreturn]] void RaiseFor(int platform_error, const std::string& path) {
  int code = InOutCodeForError(platform_error, path);
  if (code < 0) Raise(EInOutError::FromPlatformError(platform_error), path);
  Raise(EInOutError(code), path);
}

}  // namespace

int InOutCodeForError(int platform_error, const std::string& path) {
  switch (platform_error) {
    case ENOENT: {
      std::string folder = FolderOf(path);
      struct stat st {};
      // ENOENT alone cannot tell a missing file from a missing folder, so the folder part is
      // checked: for "job/no-such-folder/file" it is absent and the code is 3, for "job/missing"
      // it exists and the code is 2; an empty folder part gives 2.
      if (!folder.empty() && (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) return 3;
      return 2;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EISDIR:
      return 5;
    case ENOSPC:
      return 101;
    default:
      return -1;
  }
}

TReadOnlyFile::TReadOnlyFile(const std::string& path) : path_(path) {
  // Non-blocking open so that a FIFO without a writer cannot stall the run;
  // reads are blocking again afterwards.
  handle_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (handle_ < 0) RaiseFor(errno, path);
  struct stat st {};
  if (fstat(handle_, &st) != 0) {
    // errno is saved before close can change it, and handle_ is reset because a throwing
    // constructor leaves no object whose destructor would close it.
    int err = errno;
    ::close(handle_);
    handle_ = -1;
    RaiseFor(err, path);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(handle_);
    handle_ = -1;
    RaiseFor(EISDIR, path);
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    ::close(handle_);
    handle_ = -1;
    Raise(EInOutError::DeviceInput(ENODEV), path);
  }
  // Clearing O_NONBLOCK makes Read wait for a FIFO writer's data instead of failing with EAGAIN.
  int flags = fcntl(handle_, F_GETFL);
  if (flags >= 0) fcntl(handle_, F_SETFL, flags & ~O_NONBLOCK);
  // Only a regular file has a size here; for a FIFO size_ stays 0, so Remaining reports 0.
  if (S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
}

TReadOnlyFile::~TReadOnlyFile() {
  if (handle_ >= 0) ::close(handle_);
}

size_t TReadOnlyFile::Read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(handle_, buffer, size);
    if (n >= 0) {
      consumed_ += static_cast<std::uint64_t>(n);
      return static_cast<size_t>(n);
    }
    // A read cut short by a signal is retried; a returned 0 is passed on as the end.
    if (errno == EINTR) continue;
    RaiseFor(errno, path_);
  }
}

std::uint64_t TReadOnlyFile::Remaining() const {
  return size_ > consumed_ ? size_ - consumed_ : 0;
}

void TReadOnlyFile::Close() {
  // handle_ is reset before closing, so the destructor never closes the descriptor a second time,
  // even when this raises.
  int fd = handle_;
  handle_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) RaiseFor(errno, path_);
}

bool InputFileMayExist(const std::string& path) {
  struct stat st {};
  // lstat makes a dangling symbolic link count as present.
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

bool Utf8NeedsConversion() {
  return AnsiNeedsConversion();
}

std::string TextFromUtf8(std::string_view utf8) {
  return Utf8ToAnsi(utf8);
}

}  // namespace korvelin
