/*
 * POSIX side of TSpillFile. The constructor opens an unnamed file in the folder asked for, falling
 * back to TMPDIR or /tmp, and closing the descriptor in the destructor frees its space. Append
 * writes at the current size with pwrite and ReadAt reads with pread, so neither one moves a
 * shared file offset. Any failure throws EInOutError carrying a folder path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/errors.h"
#include "platform/spill_file.h"
#include "platform/text_file.h"

namespace korvelin {
namespace {

[[noreturn]] void RaiseFor(int platform_error, const std::string& path) {
  // A negative code means there is no classic I/O code for this error, so the platform error is
  // wrapped as it is.
  const int code = InOutCodeForError(platform_error, path);
  EInOutError error = code < 0 ? EInOutError::FromPlatformError(platform_error) : EInOutError(code);
  error.SetPath(path);
  throw error;
}

// A file without a name in `folder`, or -1 with errno set.
int OpenUnnamed(const std::string& folder) {
  const std::string dir = folder.empty() ? "." : folder;
  // O_EXCL: the file can never be given a name (linkat) afterwards.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  // Only these errors mean the file system lacks O_TMPFILE; any other failure, such as no write
  // permission, is returned unchanged.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without O_TMPFILE: a name that lasts only as long as this.
  std::string name = dir + (dir.back() == '/' ? "" : "/") + ".Korvelin-spill-XXXXXX";
  // mkostemp replaces the XXXXXX in place, so it needs the string's own writable buffer.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

TSpillFile::TSpillFile(const std::string& folder) : folder_(folder) {
  handle_ = OpenUnnamed(folder);
  if (handle_ < 0) {
    // Saved before the fallback can overwrite errno: the error raised is the asked folder's, and
    // it names that folder, not the fallback.
    const int err = errno;
    const char* tmp = std::getenv("TMPDIR");
    folder_ = tmp != nullptr && *tmp != '\0' ? std::string(tmp) + "/" : std::string("/tmp/");
    handle_ = OpenUnnamed(folder_);
    if (handle_ < 0) RaiseFor(err, folder);
  }
}

TSpillFile::~TSpillFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void TSpillFile::Append(const char* data, size_t size) {
  while (size > 0) {
    // The offset is always the current size, so each write appends; a short write loops on for the
    // rest.
    const ssize_t n = ::pwrite(static_cast<int>(handle_), data, size, static_cast<off_t>(size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseFor(errno, folder_);
    }
    data += n;
    size -= static_cast<size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
}

size_t TSpillFile::ReadAt(std::uint64_t offset, char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(static_cast<int>(handle_), data + done, size - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseFor(errno, folder_);
    }
    // Zero bytes means end of file, so fewer than `size` bytes come back.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace korvelin
