/*
 * POSIX versions of the job folder calls: folders are made by mkdir one level at a time, a path is
 * resolved by realpath, and the program is placed as a symbolic link. Errors come back as strerror
 * text, and an empty string means success.
 */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "job/job_new_files.h"

namespace korvelin::job {
namespace {

std::string Reason(int error) {
  return std::strerror(error);
}

}  // namespace

std::string MakeFolders(const std::string& folder) {
  struct stat st {};
  // An existing folder is success; an existing non-folder fails with ENOTDIR before anything is
  // made.
  if (stat(folder.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::string() : Reason(ENOTDIR);
  }
  // The search starts at 1 so that the leading '/' gives no empty prefix. Levels that exist
  // (EEXIST) are passed by: "/a/b/c" makes "/a", then "/a/b", then the full path.
  for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1)) {
    const std::string part = folder.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return Reason(errno);
  }
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return Reason(errno);
  return {};
}

std::string FullFolderPath(const std::string& folder) {
  // realpath allocates the result with nullptr as its buffer, and unique_ptr frees it on every
  // path out.
  std::unique_ptr<char, decltype(&free)> real(realpath(folder.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : std::string();
}

std::string PathText(const std::string& path) {
  return path;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  // Any lstat error other than ENOENT, such as EACCES, counts as existing. lstat does not follow a
  // link, so a dangling one exists.
  return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string PlaceProgram(const std::string& program, const std::string& path) {
  return symlink(program.c_str(), path.c_str()) == 0 ? std::string() : Reason(errno);
}

}  // namespace korvelin::job
