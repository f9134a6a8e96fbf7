// The run works in the folder of the path it was started by, and that path
// may be a link to the installed program: the folder is taken from the
// process's first argument, read against its working folder, rather than
// from its executable.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "job/running.h"
#include "platform/errors.h"

// Handed to posix_spawn, so the program starts with this process's environment as it stands.
extern char** environ;

namespace korvelin::job {
namespace {

// Resolves links, "." and ".." into one absolute path, so two spellings of a folder compare equal.
// realpath allocates its result with malloc when given null, hence free. Gives "" when the path
// cannot be resolved, for example when it is missing or when a /proc entry of another user's
// process cannot be read.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : std::string();
}

// The first argument is the text up to the first NUL of the cmdline file. An unreadable file gives
// "", which the caller passes by because "" is not a korvelin name.
std::string FirstArgument(const std::string& proc) {
  std::ifstream in(proc + "/cmdline", std::ios::binary);
  std::string arg;
  std::getline(in, arg, '\0');
  return arg;
}

// Lets unique_ptr close a directory stream on every return path.
struct TCloseDir {
  void operator()(DIR* d) const { closedir(d); }
};

// The started program, for the handler that passes the stop signals on.
std::atomic<pid_t> forward_to{0};
// The entries of previous line up with those of kForwarded: the constructor fills them and Ended
// puts them back.
constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[3];

// Runs as a signal handler. kill may change errno, which the interrupted code could be reading, so
// errno is saved and restored. A pid of 0, before the program is known or after it ended, passes
// nothing on, and the signal is only swallowed.
void Forward(int number) {
  const int saved_errno = errno;
  if (const pid_t pid = forward_to.load(); pid > 0) kill(pid, number);
  errno = saved_errno;
}

}  // namespace

// Each numeric /proc entry is a process. Its folder comes from its first argument, not from its
// exe link. Example: a first argument "./korvelin" with the working folder /srv/job gives
// "/srv/job/./", which resolves to /srv/job. A bare "korvelin" has no slash and stands for its
// working folder.
bool KorvelinRunsIn(const std::string& folder) {
  // An empty folder means this process's working folder; a folder that cannot be resolved has no
  // run.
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
    // A relative folder is read against the process's own working folder. When that link cannot be
    // resolved, as for another user's process, the process is passed by.
    if (program_folder.front() != '/') {
      const std::string cwd = RealPath(proc + "/cwd");
      if (cwd.empty()) continue;
      program_folder = cwd + "/" + program_folder;
    }
    if (RealPath(program_folder) == wanted) return true;
  }
  return false;
}

std::unique_ptr<TByteSource> OpenLogForReading(const std::string& path) {
  return std::make_unique<TReadOnlyFile>(path);
}

TFileStamp StampOf(const std::string& path) {
  TFileStamp stamp;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.changed_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return stamp;
}

bool StandardErrorIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

int TerminalWidth() {
  winsize w{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0) return w.ws_col;
  return 80;
}

TStartedProgram::TStartedProgram(const std::string& program, const std::string& folder) {
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The program starts in the job folder without this process changing its own working folder.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group id of 0 makes the program the leader of a new group numbered by its own pid, so the
  // terminal's signals to the foreground group miss it.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Passed on from before the program exists: one that comes while it
  // starts reaches it too (the handler sees its id once it is known).
  struct sigaction action {};
  action.sa_handler = Forward;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // Exec resets caught signals to their defaults in the new program, so Forward runs only in this
  // process.
  for (size_t i = 0; i < 3; ++i) sigaction(kForwarded[i], &action, &previous[i]);
  const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    // No Ended call follows a failed start, so the handlers go back here.
    for (size_t i = 0; i < 3; ++i) sigaction(kForwarded[i], &previous[i], nullptr);
    throw Exception(program + " cannot be started: " + std::strerror(error));
  }
  forward_to = pid;
  handle_ = pid;
}

TStartedProgram::~TStartedProgram() {
  TProgramEnd end;
  // Looks once a second until the program is reaped, which also restores the handlers. A Wait that
  // already saw the end skips the loop.
  while (!ended_ && !Wait(1000, end)) {
  }
}

void TStartedProgram::Ended() {
  forward_to = 0;
  for (size_t i = 0; i < 3; ++i) sigaction(kForwarded[i], &previous[i], nullptr);
}

// Polls with WNOHANG every 20 ms. `waited` counts the sleeps, not real time: with 1000 the program
// is looked at about 51 times, and with 0 just once. Once it has ended, later calls return true
// without filling `end` again.
bool TStartedProgram::Wait(int milliseconds, TProgramEnd& end) {
  if (ended_) return true;
  // Polled: the caller redraws its progress line between the looks.
  for (int waited = 0;; waited += 20) {
    int status = 0;
    const pid_t got = waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
    if (got == static_cast<pid_t>(handle_)) {
      ended_ = true;
      Ended();
      // Example: a program killed by signal 9 gives code 9, and sigabbrev_np's "KILL" becomes
      // "SIGKILL". A number without an abbreviation is shown as its digits.
      end.signalled = WIFSIGNALED(status);
      end.code = end.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
      if (end.signalled) {
        const char* abbrev = sigabbrev_np(end.code);
        end.signal = abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(end.code);
      }
      return true;
    }
    // An interrupted waitpid is tried again after the sleep. Any other error counts as an end with
    // code -1.
    if (got < 0 && errno != EINTR) {
      ended_ = true;
      Ended();
      end.code = -1;
      return true;
    }
    if (waited >= milliseconds) return false;
    usleep(20000);
  }
}

std::unique_ptr<TFileLock> TFileLock::Try(const std::string& path, std::string& why) {
  // O_CLOEXEC keeps programs started later from inheriting the descriptor, which would share the
  // flock and hold it after this object is gone.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Only EWOULDBLOCK, another holder, leaves `why` empty, as the header's contract needs.
    why = errno == EWOULDBLOCK ? "" : std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<TFileLock> lock(new TFileLock);
  lock->handle_ = fd;
  return lock;
}

TFileLock::~TFileLock() {
  // Closing the descriptor drops the flock.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Entries come in readdir's order, unsorted.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, TCloseDir> dir(opendir(folder.c_str()));
  if (!dir) return names;
  while (dirent* e = readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

}  // namespace korvelin::job
