// A private temporary file for data that does not fit the memory a program
// allows itself. It has no name that another process could open and goes
// with the process, however that ends: on Linux a file of O_TMPFILE (or,
// where the file system has none, a name removed at once) of mode 0600; on
// Windows a file opened with no sharing and FILE_FLAG_DELETE_ON_CLOSE,
// hidden, whose name shows in its folder while the process lives.
//
// It is made in the folder asked for (the data's own, on the same disk as
// its source rather than in a /tmp that may be memory) and, where that
// folder refuses it, in the system's temporary folder (TMPDIR or /tmp;
// GetTempPath). Writes append; reads are positioned, so reading and writing
// do not disturb each other. Failures raise EInOutError naming the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvelin {

class TSpillFile {
 public:
  explicit TSpillFile(const std::string& folder);
  ~TSpillFile();
  TSpillFile(const TSpillFile&) = delete;
  TSpillFile& operator=(const TSpillFile&) = delete;

  // Appends all of [data, data + size).
  void Append(const char* data, size_t size);
  // Reads up to `size` bytes at `offset`; fewer only at the end.
  size_t ReadAt(std::uint64_t offset, char* data, size_t size);
  std::uint64_t Size() const { return size_; }
  // The folder the file lies in.
  const std::string& Folder() const { return folder_; }

 private:
  std::intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE
  std::uint64_t size_ = 0;
  std::string folder_;
};

}  // namespace korvelin
