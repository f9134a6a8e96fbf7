// Writing a file so that a reader never finds it half written and a failed
// write never costs what was there before: the bytes go to a temporary file
// beside the target (same folder, so the same disk), which is flushed to the
// disk and put in the target's place in one step (rename(2), MoveFileExW)
// only once everything was written. A writer that is dropped before
// Commit, or whose write fails, removes its temporary file and leaves the
// target as it was.
//
// What a caller may rely on:
// - every failure is reported, once, as the system's message ("No space
//   left on device"); nothing here throws;
// - a target that is a symbolic link keeps the link: the file it points to
//   is replaced;
// - a replaced file keeps its permission bits (POSIX);
// - TReplacingFile::kNew puts the file in place only where nothing of that
//   name exists (link(2), MoveFileExW without replacing), as O_EXCL would;
// - SameFile tells whether two names reach the same file: by device and
//   inode on POSIX, by volume serial number and file index on Windows, so
//   hard links and symbolic links are the same file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvelin {

class TReplacingFile {
 public:
  enum TKind {
    kReplace,  // the target is replaced when it exists
    kNew,      // the target must not exist yet
  };
  // Opens the temporary file; Error() says why when it cannot be made.
  // `owner_only`: POSIX mode 0600 (on Windows the folder's ACL applies).
  explicit TReplacingFile(const std::string& target, TKind kind = kReplace,
                          bool owner_only = false);
  ~TReplacingFile();
  TReplacingFile(const TReplacingFile&) = delete;
  TReplacingFile& operator=(const TReplacingFile&) = delete;

  // Appends `bytes`; false once any write has failed.
  bool Write(std::string_view bytes);
  // Flushes and closes the temporary file and puts it in the target's place;
  // "" on success, otherwise the first failure's message (the temporary file
  // is removed, the target untouched).
  std::string Commit();
  // The first failure's message; "" while there is none.
  const std::string& Error() const { return error_; }

 private:
  void Fail(int platform_error);
  void Discard();

  std::string target_;     // the file put in place (a link's own file)
  std::string temporary_;  // beside it; "" once renamed or removed
  TKind kind_;
  std::intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE
  std::string error_;
};

// Writes `bytes` to `path` through a TReplacingFile; "" or why it failed.
std::string WriteFileWhole(const std::string& path, std::string_view bytes,
                           TReplacingFile::TKind kind = TReplacingFile::kReplace,
                           bool owner_only = false);

// True when both names exist and reach the same file.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace korvelin
