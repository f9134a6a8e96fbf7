/*
 * Supports the end-to-end tests. Each TJob makes a folder under /tmp, copies the program into it,
 * and spawns it with a rebuilt environment, with stdin from /dev/null and stdout and stderr sent
 * to files beside that folder. Wait then polls the child, recording its time, peak memory, exit
 * code and output. Under Wine, a flock on a file beside the prefix keeps runs with clashing
 * locales apart; Start takes it and Wait or the destructor releases it. Head, Listing, Ok, Failed
 * and Tail build expected log lines, which LinesMatch compares with the log that LogLines splits
 * at CR LF.
 */
#include "tests/job.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

extern char** environ;

namespace korvelin::test {

// A file that cannot be opened reads as an empty string; the bytes come back untranslated.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// If popen fails, the result is empty and `status` is left as it was. Otherwise status is the exit
// code, or -1 when the shell was ended by a signal.
std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int rc = pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Under Wine the regional settings live in the prefix's registry, which all
// programs of the prefix share, and each program writes its locale's there
// as it starts. Runs whose locale gives the settings of en-US (C, POSIX,
// en_US) may overlap; a run under any other locale has the prefix to itself.
int LockWineLocale(const std::vector<std::string>& env) {
  // The Linux program needs no lock, so -1 is returned and the caller closes nothing.
  if (!kWindows) return -1;
  bool own = false;
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    // Only LC_* and LANG= entries count; LANGUAGE= matches neither prefix and is ignored.
    if (eq == std::string::npos || !(e.starts_with("LC_") || e.starts_with("LANG="))) continue;
    std::string value = e.substr(eq + 1);
    // Any other locale, such as LC_ALL=de_DE.UTF-8, makes the lock exclusive.
    if (!(value == "C" || value == "POSIX" || value.starts_with("C.") ||
          value.starts_with("en_US"))) {
      own = true;
    }
  }
  const char* prefix = std::getenv("WINEPREFIX");
  // The lock file sits beside the prefix folder, not inside it; without WINEPREFIX it is
  // /tmp.locale-lock.
  std::string path = std::string(prefix ? prefix : "/tmp") + ".locale-lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // flock blocks until granted. If open fails, -1 comes back and the run goes on without a lock.
  if (fd >= 0) flock(fd, own ? LOCK_EX : LOCK_SH);
  return fd;
}

THeldFile::THeldFile(const std::string& path) {
  const std::string marker = path + ".held";
#ifdef KORVELIN_HOLD_FILE
  // A Wine program too: it writes its locale's settings into the prefix.
  locale_lock_ = LockWineLocale({"LC_ALL=C"});
  // The helper gets the Unix path as a Z: drive path and runs under LC_ALL=C, matching the shared
  // lock taken above.
  const std::string command = "LC_ALL=C " + ShellQuote(KORVELIN_RUNNER) + " " +
                              ShellQuote(KORVELIN_HOLD_FILE) + " " + ShellQuote("Z:" + path) +
                              " >/dev/null 2>&1";
#else
  // The shell opens descriptor 3 for appending, creates the marker, then becomes cat. The
  // descriptor stays open until cat sees the end of its input.
  const std::string command =
      "exec 3>>" + ShellQuote(path) + " && touch " + ShellQuote(marker) + " && exec cat >/dev/null";
#endif
  // Write mode makes the pipe the holder's stdin; the destructor closing it is what ends the
  // holder.
  holder_ = popen(command.c_str(), "w");
  if (holder_ == nullptr) {
    ADD_FAILURE() << "could not start the holder";
    return;
  }
  struct stat st {};
  // Polls every 20 ms for the marker; after about 30 s it records a failure but keeps the holder.
  for (int waited = 0; stat(marker.c_str(), &st) != 0; waited += 20) {
    if (waited > 30000) {
      ADD_FAILURE() << "the holder did not open " << path;
      break;
    }
    usleep(20000);
  }
  // The marker is removed once seen, so it does not stay beside the held file.
  unlink(marker.c_str());
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // Any name starting with a dot is dropped, which covers "." and ".." as well. A folder that
      // cannot be opened gives an empty list.
      if (name != "." && name != ".." && name[0] != '.') names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TSmallDisk::TSmallDisk(const std::string& folder, int kib) : folder_(folder) {
  // Without root nothing happens: mounted_ stays false, so Ready() is false.
  if (geteuid() != 0) return;
  const std::string copy = folder + ".copy";
  // Room for what the folder holds, and `kib` more.
  const long held = std::atol(Shell("du -sk " + ShellQuote(folder) + " | cut -f1").c_str());
  int status = -1;
  // The contents are copied aside first because the mount hides them; they are copied back into
  // the tmpfs only if the mount succeeded.
  Shell("cp -a " + ShellQuote(folder) + " " + ShellQuote(copy) + " && mount -t tmpfs -o size=" +
            std::to_string(held + 64 + kib) + "k korvelin-test " + ShellQuote(folder) + " 2>&1",
        &status);
  mounted_ = status == 0;
  if (mounted_) Shell("cp -a " + ShellQuote(copy) + "/. " + ShellQuote(folder));
  // The copy is always removed; on a failed mount the folder itself was never touched.
  Shell("rm -rf " + ShellQuote(copy));
}

TSmallDisk::~TSmallDisk() {
  // Unmounting uncovers the folder's original contents, which the mount only hid.
  if (mounted_) Shell("umount " + ShellQuote(folder_));
}

void TSmallDisk::Fill() const {
  // cat runs until the disk is full, and its write error is discarded. The dot-leading name keeps
  // the filler out of Entries.
  Shell("cat /dev/zero > " + ShellQuote(folder_ + "/.filler") + " 2>/dev/null");
}

void TSmallDisk::ReadOnly() const {
  Shell("mount -o remount,ro " + ShellQuote(folder_));
}

THeldFile::~THeldFile() {
  // pclose closes the holder's stdin and waits for it to exit, so the file is released before the
  // lock goes.
  if (holder_ != nullptr) pclose(holder_);
  if (locale_lock_ >= 0) close(locale_lock_);
}

std::string RequireEnv(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset. The failure is recorded but an empty string is returned, so
  // the test carries on.
  if (value == nullptr || *value == '\0') {
    ADD_FAILURE() << name << " is not set: run the tests through scripts/test, which starts "
                  << "the database servers";
    return {};
  }
  return value;
}

std::string ErrText(const std::string& text) {
  if (!kWindows) return text;
  std::string out;
  for (char c : text) {
    // Every line feed gets a CR before it: "a\nb" becomes "a\r\nb".
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TJob::TJob() : TJob(std::string()) {}

TJob::TJob(const std::string& name) {
  char pattern[] = "/tmp/korvelin-job-XXXXXX";
  // mkdtemp fills in the XXXXXX in place. On failure dir_ stays empty and no program is copied.
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  // dir_ is where the program and files live, and remove_ is the temporary top folder; with a
  // name, dir_ is one level below it.
  dir_ = remove_ = pattern;
  if (!name.empty()) {
    dir_ += "/" + name;
    if (mkdir(dir_.c_str(), 0755) != 0) ADD_FAILURE() << "could not make " << dir_;
  }
  std::string copy = "cp " + ShellQuote(KORVELIN_BINARY) + " " + ShellQuote(Program());
  if (std::system(copy.c_str()) != 0) ADD_FAILURE() << "could not copy the program";
}

TJob::~TJob() {
  if (locale_lock_ >= 0) close(locale_lock_);
  // KORVELIN_KEEP_JOBS set to any value keeps the folder for inspection.
  if (!remove_.empty() && std::getenv("KORVELIN_KEEP_JOBS") == nullptr) {
    std::system(("rm -rf " + ShellQuote(remove_)).c_str());
  }
}

void TJob::Write(const std::string& name, std::string_view bytes) const {
  // Truncates and writes the bytes exactly, with no line-ending translation.
  std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

pid_t TJob::Start(const std::vector<std::string>& env, const std::vector<std::string>& args) const {
  std::vector<std::string> environment;
  // Matches the whole name up to '=': PATH=x in `env` replaces PATH but not PATHEXT, since the
  // next character must be '='.
  auto given = [&env](std::string_view v) {
    const std::string_view name = v.substr(0, v.find('='));
    for (const std::string& e : env) {
      if (e.starts_with(name) && e.size() > name.size() && e[name.size()] == '=') return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // Locale variables are always dropped, so the program sees only the locale variables the
    // caller gives.
    if (v.starts_with("LC_") || v.starts_with("LANG=") || v.starts_with("LANGUAGE=")) continue;
    if (given(v)) continue;  // replaced by the caller's
    // Under Wine no display: a message box fails at once instead of waiting.
    if (kWindows && (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY="))) continue;
    environment.emplace_back(v);
  }
  // The caller's entries come last, after the inherited ones they did not replace.
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_s = {Program()};
#ifdef KORVELIN_RUNNER
  // With a runner, argv[0] is the runner and the program becomes its first argument. posix_spawn
  // does not search PATH, so argv[0] must be a path.
  argv_s.insert(argv_s.begin(), KORVELIN_RUNNER);
#endif
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The output files sit beside the temporary folder, so they never appear in the job folder.
  // Since the names are fixed per job, only one run at a time per job works.
  const std::string out_path = remove_ + ".out", err_path = remove_ + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The program must not depend on the folder it is started from.
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  // A lock left by a Start without a Wait is dropped before the new one is taken, which may block.
  if (locale_lock_ >= 0) close(locale_lock_);
  locale_lock_ = LockWineLocale(env);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    ADD_FAILURE() << "could not start the program";
    // A pid of -1 makes Wait return a TRun whose exit_code is -1.
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TRun TJob::Wait(pid_t pid, double limit_seconds) const {
  TRun run;
  if (pid < 0) return run;
  auto start = std::chrono::steady_clock::now();
  // A run that hangs is killed, so that a fault shows up as a failure.
  int status = 0;
  rusage usage{};
  // The peak is read from the process's own high-water mark: the rusage of
  // a spawned child also counts the parent's memory from before the exec.
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  for (;;) {
    std::string proc_status = ReadFile(status_path);
    // VmHWM is in kB; atol skips the spaces after the six characters of "VmHWM:". The maximum is
    // kept because the line is gone once the child has exited.
    if (size_t at = proc_status.find("VmHWM:"); at != std::string::npos) {
      run.peak_rss_kib = std::max(run.peak_rss_kib, std::atol(proc_status.c_str() + at + 6));
    }
    // Polled with WNOHANG every 2 ms, so the memory reading goes on while the child runs.
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    // Once over the limit, SIGKILL is sent, and the loop continues until wait4 reaps the child.
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
        limit_seconds) {
      ADD_FAILURE() << "the program hung; killed";
      kill(pid, SIGKILL);
    }
    usleep(2000);
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A child killed by a signal reports 128 plus the signal, as a shell does: SIGKILL gives 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const std::string out_path = remove_ + ".out", err_path = remove_ + ".err";
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  // The output files are removed so that the next Start begins fresh.
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  if (locale_lock_ >= 0) close(locale_lock_);
  locale_lock_ = -1;
  return run;
}

TRun TJob::Run(const std::vector<std::string>& env, const std::vector<std::string>& args) const {
  return Wait(Start(env, args));
}

std::string TJob::LogBytes() const {
  return ReadFile(Path("Korvelin.log"));
}

bool TJob::LogReaches(const std::string& text) const {
  // 1000 tries 20 ms apart is about 20 s, rereading the whole log on each try.
  for (int i = 0; i < 1000; ++i) {
    if (LogBytes().find(text) != std::string::npos) return true;
    usleep(20'000);
  }
  return false;
}

TLines TJob::LogLines() const {
  std::string bytes = LogBytes();
  TLines lines;
  if (bytes.empty()) return lines;
  if (!bytes.ends_with("\r\n")) ADD_FAILURE() << "the log does not end with CR LF";
  size_t pos = 0;
  // Only CR LF splits lines; a lone line feed stays inside its line. A final CR LF adds no empty
  // line, and "a\r\nb" gives "a" and "b" plus the recorded failure.
  while (pos < bytes.size()) {
    size_t end = bytes.find("\r\n", pos);
    if (end == std::string::npos) end = bytes.size();
    lines.push_back(bytes.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

::testing::AssertionResult LinesMatch(const TLines& actual, const TLines& expected) {
  std::ostringstream why;
  bool ok = actual.size() == expected.size();
  if (!ok) why << "expected " << expected.size() << " lines, got " << actual.size() << "\n";
  for (size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
    const std::string a = i < actual.size() ? actual[i] : "<none>";
    const std::string e = i < expected.size() ? expected[i] : "<none>";
    // regex_match needs the pattern to cover the whole line, so a partial match counts as
    // different.
    bool same = e.starts_with("~") ? std::regex_match(a, std::regex(e.substr(1))) : a == e;
    // Only lines present on both sides can fail here; the others already failed through the size
    // check.
    if (!same && i < expected.size() && i < actual.size()) ok = false;
    why << (same ? "    " : " !! ") << i + 1 << ": " << a;
    if (!same) why << "    [expected " << e << "]";
    why << "\n";
  }
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n" << why.str();
}

std::string Containing(const std::string& text) {
  // Escapes each regex metacharacter: "a.b" becomes "~[\s\S]*a\.b[\s\S]*", which also matches
  // across line feeds.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return "~[\\s\\S]*" + std::regex_replace(text, special, "\\$&") + "[\\s\\S]*";
}

TLines operator+(TLines a, const TLines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TLines Head(const std::string& logged_connection_string, const char* stamps) {
  // Only the first line is a pattern, so `stamps` must be regex text; the connection string must
  // match exactly.
  return {std::string("~Korvelin Loaded\\.\\.\\.") + stamps,
          "",
          "Reading Connection String:",
          "===========================",
          "",
          "---------------",
          logged_connection_string,
          "------------"};
}

TLines Listing(const TLines& statements) {
  TLines lines = {"", "Reading " + std::to_string(statements.size()) + " SQL command(s):",
                  "=============================="};
  for (size_t i = 0; i < statements.size(); ++i) {
    // Commands are numbered from 1; two statements give 3 + 2×5 = 13 lines.
    lines = lines + TLines{"", "Command #" + std::to_string(i + 1) + ":", "------------",
                           statements[i], "------------"};
  }
  return lines;
}

TLines RunningHeader() {
  return {"", "Running SQL command(s):", "=============================="};
}

namespace {
std::string TimeLine(const char* what, int n) {
  // Matches a 12-hour time with a two-digit hour and AM or PM.
  return "~--- " + std::string(what) + " #" + std::to_string(n) + R"( \(\d{2}:\d{2}:\d{2} [AP]M\))";
}
}  // namespace

TLines Ok(int n) {
  return {"", TimeLine("Start", n), "", TimeLine("Finish", n), "------------------"};
}

TLines Failed(int n, const std::string& message) {
  // A "~" message keeps "Fatal Error: " literal inside the pattern, so only the text after it is a
  // regex.
  std::string fatal =
      message.starts_with("~") ? "~Fatal Error: " + message.substr(1) : "Fatal Error: " + message;
  return {"", TimeLine("Start", n), "", fatal, "", TimeLine("Finish", n), "------------------"};
}

TLines Tail(const char* stamps) {
  return {"", std::string("~Korvelin Finished\\.\\.\\.") + stamps};
}

namespace {

class TSqlite : public TDatabase {
 public:
  std::string Name() const override { return "SQLite"; }
  std::string File(const TJob& job) const { return job.Path("test.db"); }
  std::string ConnectionString(const TJob& job) const override {
    return "Driver=SQLite3;Database=" + File(job);
  }
  std::string Unreachable(const TJob& job) const override {
    // NoCreat=1 and a folder that does not exist together keep the connection from being made.
    return "Driver=SQLite3;Database=" + job.Path("no-such-folder/x.db") + ";NoCreat=1";
  }
  std::string Query(const TJob& job, const std::string& sql) const override {
    // The tab separator gives the fields in the layout TDatabase::Query promises.
    return Shell("sqlite3 -separator '\t' " + ShellQuote(File(job)) + " " + ShellQuote(sql));
  }
  std::string HexOf(const std::string& column) const override { return "hex(" + column + ")"; }
  bool MultiStatements() const override { return false; }
};

// A server that scripts/test started; its address and login come from
// KORVELIN_<prefix>_HOST, _PORT, _USER, _PASSWORD and _DATABASE.
class TServer : public TDatabase {
 public:
  explicit TServer(const std::string& prefix)
      : host_(Env(prefix, "HOST")),
        port_(Env(prefix, "PORT")),
        user_(Env(prefix, "USER")),
        password_(Env(prefix, "PASSWORD")),
        database_(Env(prefix, "DATABASE")) {}
  // The password always comes last. Masked puts eight asterisks in its place, and Unreachable uses
  // port 1.
  std::string ConnectionString(const TJob&) const override { return Base(port_) + password_; }
  std::string Masked(const TJob&) const override { return Base(port_) + "********"; }
  std::string Unreachable(const TJob&) const override { return Base("1") + password_; }

 protected:
  // The connection string up to the password, which comes last.
  virtual std::string Base(const std::string& port) const = 0;
  static std::string Env(const std::string& prefix, const char* what) {
    // Env("PG", "HOST") reads KORVELIN_PG_HOST.
    return RequireEnv(("KORVELIN_" + prefix + "_" + what).c_str());
  }
  std::string host_, port_, user_, password_, database_;
};

class TPostgres : public TServer {
 public:
  TPostgres() : TServer("PG") {}
  std::string Name() const override { return "PostgreSQL"; }
  std::string Query(const TJob&, const std::string& sql) const override {
    // The password goes through PGPASSWORD. -X skips psqlrc, and -At with -F tab prints bare,
    // unaligned, tab-separated rows.
    return Shell("PGPASSWORD=" + ShellQuote(password_) + " psql -X -q -At -F '\t' -h " + host_ +
                 " -p " + port_ + " -U " + user_ + " -d " + database_ + " -c " + ShellQuote(sql));
  }
  std::string HexOf(const std::string& column) const override {
    // Upper-case hex of the UTF-8 bytes, matching the form the hex() of the other two databases
    // gives.
    return "upper(encode(convert_to(" + column + ", 'UTF8'), 'hex'))";
  }

 protected:
  std::string Base(const std::string& port) const override {
    return "Driver={PostgreSQL Unicode};Server=" + host_ + ";Port=" + port +
           ";Database=" + database_ + ";Uid=" + user_ + ";Pwd=";
  }
};

class TMariaDb : public TServer {
 public:
  TMariaDb() : TServer("MY") {}
  std::string Name() const override { return "MariaDB"; }
  std::string Query(const TJob&, const std::string& sql) const override {
    // The password goes through MYSQL_PWD. -N drops column names, and -B prints tab-separated
    // rows.
    return Shell("MYSQL_PWD=" + ShellQuote(password_) + " mariadb --no-defaults -N -B -h " + host_ +
                 " -P " + port_ + " -u " + user_ + " " + database_ + " -e " + ShellQuote(sql));
  }
  std::string HexOf(const std::string& column) const override { return "hex(" + column + ")"; }

 protected:
  // OPTION=67108864 lets one statement text hold several statements.
  std::string Base(const std::string& port) const override {
    return "Driver={MariaDB Unicode};Server=" + host_ + ";Port=" + port + ";Database=" + database_ +
           ";OPTION=67108864;Uid=" + user_ + ";Pwd=";
  }
};

}  // namespace

std::unique_ptr<TDatabase> MakeDatabase(const std::string& name) {
  if (name == "SQLite") return std::make_unique<TSqlite>();
  if (name == "PostgreSQL") return std::make_unique<TPostgres>();
  // Any name other than SQLite or PostgreSQL gives MariaDB.
  return std::make_unique<TMariaDb>();
}

}  // namespace korvelin::test
