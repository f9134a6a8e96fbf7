// The run works in the folder of the path it was started by, and that path
// may be a link to the installed program: the folder is taken from the
// process's first argument, read against its working folder, rather than
// from its executable.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>

#include "job/running.h"

namespace korvelin::job {
namespace {

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : std::string();
}

std::string FirstArgument(const std::string& proc) {
  std::ifstream in(proc + "/cmdline", std::ios::binary);
  std::string arg;
  std::getline(in, arg, '\0');
  return arg;
}

struct TCloseDir {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

bool KorvelinRunsIn(const std::string& folder) {
  const std::string wanted = RealPath(folder.empty() ? "." : folder);
  if (wanted.empty()) return false;
  std::unique_ptr<DIR, TCloseDir> dir(opendir("/proc"));
  if (!dir) return false;
  while (dirent* e = readdir(dir.get())) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const std::string proc = std::string("/proc/") + e->d_name;
    std::string arg = FirstArgument(proc);
    const size_t slash = arg.rfind('/');
    const std::string name = arg.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name != "korvelin" && name != "korvelin.exe") continue;
    std::string program_folder = slash == std::string::npos ? "." : arg.substr(0, slash + 1);
    if (program_folder.front() != '/') {
      const std::string cwd = RealPath(proc + "/cwd");
      if (cwd.empty()) continue;
      program_folder = cwd + "/" + program_folder;
    }
    if (RealPath(program_folder) == wanted) return true;
  }
  return false;
}

}  // namespace korvelin::job
