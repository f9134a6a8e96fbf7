#include <limits.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/program_path.h"

namespace korvelin {

const char kPathDelim = '/';
const char kPathDelimiters[] = "/";

namespace {

constexpr const char* kRunningFile = "/proc/self/exe";

std::string RunningFilePath() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    ssize_t n = readlink(kRunningFile, buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

std::string WorkingFolder() {
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string();
}

// The path the program was started by, absolute, with its folder part
// resolved; empty unless it still leads to the running file.
std::string StartedAsPath() {
  const char* started_as = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (started_as == nullptr || *started_as == '\0') return {};
  std::string absolute(started_as);
  if (absolute.front() != '/') {
    std::string cwd = WorkingFolder();
    if (cwd.empty()) return {};
    absolute = AbsolutePath(absolute, cwd);
  }
  const std::string name = FileNameOf(absolute);
  std::unique_ptr<char, decltype(&std::free)> folder(realpath(FolderOf(absolute).c_str(), nullptr),
                                                     &std::free);
  if (name.empty() || !folder) return {};
  std::string path(folder.get());
  // A start from an open file is a start by its descriptor's name, which
  // names no folder of the program's own.
  if (path == "/proc" || path.starts_with("/proc/")) return {};
  if (!path.ends_with('/')) path += '/';
  path += name;
  struct stat started, running;  // read only where stat filled them
  if (stat(path.c_str(), &started) != 0 || stat(kRunningFile, &running) != 0 ||
      started.st_dev != running.st_dev || started.st_ino != running.st_ino) {
    return {};
  }
  return path;
}

}  // namespace

std::string ProgramPath() {
  // Asked while the working folder is still the one the program started in
  // (the program never changes it).
  static const std::string path = [] {
    std::string started_as = StartedAsPath();
    return started_as.empty() ? RunningFilePath() : started_as;
  }();
  return path;
}

}  // namespace korvelin
