/*
 * POSIX test helpers: a file made unreadable by mode 0, /dev/full as a device that fails writes,
 * and a FIFO made by mkfifo.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/temp_folder_test.h"

namespace korvelin {

TLockedFile LockFile(const std::string& path) {
  std::ofstream(path) << "x\n";
  chmod(path.c_str(), 0);
  TLockedFile locked;
  // Root reads the file regardless, so no refusal is expected there.
  locked.code = geteuid() == 0 ? 0 : 5;
  return locked;
}

std::string FullDevice() {
  return "/dev/full";
}

std::string MakeFifo(const std::string& path) {
  return mkfifo(path.c_str(), 0644) == 0 ? path : std::string();
}

}  // namespace korvelin
