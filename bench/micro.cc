// Microbenchmarks of the work the program does besides the database's:
// reading and splitting statements, the marker rewrite, masking, one log
// line against a bare open-write-close, and handing a driver call to the
// session's thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "db/call_thread.h"
#include "db/connection_string.h"
#include "db/param_markers.h"
#include "log/logger.h"
#include "platform/text_file.h"
#include "run/input_files.h"

namespace korvelin {
namespace {

// About 100 MB of short statements, some over several lines.
const std::string& Script() {
  static const std::string script = [] {
    std::string s;
    for (int i = 0; s.size() < (100u << 20); ++i) {
      s += "INSERT INTO t (id, name, note) VALUES (" + std::to_string(i) + ", 'name " +
           std::to_string(i) + "',\r\n  'a note that is a little longer');\r\n";
    }
    return s;
  }();
  return script;
}

const std::string& ScriptFile() {
  static const std::string path = [] {
    std::string p = "/tmp/korvelin-bench-script.sql";
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (write(fd, Script().data(), Script().size()) < 0) std::abort();
    close(fd);
    return p;
  }();
  return path;
}

void BM_ReadAndSplitFile(benchmark::State& state) {
  ScriptFile();
  for (auto _ : state) {
    TStringList list;
    ReadStatements(ScriptFile(), list);
    benchmark::DoNotOptimize(list.size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Script().size()));
}
BENCHMARK(BM_ReadAndSplitFile)->Unit(benchmark::kMillisecond);

void BM_PlainReadFile(benchmark::State& state) {
  std::string buffer(1 << 16, '\0');
  ScriptFile();
  for (auto _ : state) {
    int fd = open(ScriptFile().c_str(), O_RDONLY);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Script().size()));
}
BENCHMARK(BM_PlainReadFile)->Unit(benchmark::kMillisecond);

void BM_MarkerRewrite(benchmark::State& state) {
  std::string text = Script().substr(0, 1 << 20) + " :marker";
  for (auto _ : state) benchmark::DoNotOptimize(RewriteParamMarkers(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MarkerRewrite);

void BM_MaskPasswords(benchmark::State& state) {
  std::string cs =
      "Driver={PostgreSQL Unicode};Server=db.example;Port=5432;Database=app;Uid=app;"
      "Pwd={se;cr}}et};Extended Properties=\"DSN=x;PWD=y\"";
  for (auto _ : state) benchmark::DoNotOptimize(MaskPasswords(cs));
}
BENCHMARK(BM_MaskPasswords);

// `log` writing to `path`, which starts empty.
void FreshLog(TLogger& log, const char* path) {
  unlink(path);
  log.SetFileName(path);
  log.SetActive(true);
}

// One line of the run log as the program writes it. The program ignores
// SIGPIPE from its start (TApplication::Initialize), so a line costs open,
// write and close.
void BM_LoggerLine(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  TLogger log(nullptr);
  FreshLog(log, "/tmp/korvelin-bench.log");
  for (auto _ : state) log.Log("--- Start #1234 (02:05:09 PM)");
}
BENCHMARK(BM_LoggerLine);

// The same in a program where SIGPIPE would end it: each open also looks at
// what it opened, so that a pipe's writes can hold the signal back.
void BM_LoggerLineWhereSigpipeEnds(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_DFL);
  TLogger log(nullptr);
  FreshLog(log, "/tmp/korvelin-bench.log");
  for (auto _ : state) log.Log("--- Start #1234 (02:05:09 PM)");
}
BENCHMARK(BM_LoggerLineWhereSigpipeEnds);

// The floor: the same line by open, write and close, with the same access.
void BM_BareOpenWriteClose(benchmark::State& state) {
  const char* path = "/tmp/korvelin-bench-bare.log";
  unlink(path);
  const char line[] = "--- Start #1234 (02:05:09 PM)\r\n";
  for (auto _ : state) {
    int fd = open(path, O_WRONLY | O_APPEND);
    if (fd < 0) fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (write(fd, line, sizeof line - 1) < 0) std::abort();
    close(fd);
  }
}
BENCHMARK(BM_BareOpenWriteClose);

// A statement's driver call handed to the session's thread and waited for,
// after the log lines the run writes before it (how a call made from
// outside the run's steps goes); the same with the lines and the call both
// on the session's thread, the call watched from the waiting one (how the
// run makes its statements' calls); beside the same lines and a call made
// in place, which is what the floor program does.
constexpr int kLinesPerStatement = 7;

void StatementLines(TLogger& log) {
  for (int i = 0; i < kLinesPerStatement; ++i) log.Log("--- Start #1234 (02:05:09 PM)");
}

void BM_StatementOnSessionThread(benchmark::State& state) {
  TLogger log(nullptr);
  FreshLog(log, "/tmp/korvelin-bench-session.log");
  TCallThread calls;
  const auto far = TCallThread::TClock::now() + std::chrono::hours(1);
  int made = 0;
  for (auto _ : state) {
    StatementLines(log);
    calls.Run([&made] { benchmark::DoNotOptimize(++made); }, far, [] {}, far);
  }
}
BENCHMARK(BM_StatementOnSessionThread);

void BM_StatementInWatchedWork(benchmark::State& state) {
  TLogger log(nullptr);
  FreshLog(log, "/tmp/korvelin-bench-session.log");
  TCallThread calls;
  int made = 0;
  calls.RunWatched([&] {
    const auto far = TCallThread::TClock::now() + std::chrono::hours(1);
    for (auto _ : state) {
      StatementLines(log);
      calls.Run([&made] { benchmark::DoNotOptimize(++made); }, far, [] {}, far);
    }
  });
}
BENCHMARK(BM_StatementInWatchedWork)->UseRealTime();

void BM_StatementInPlace(benchmark::State& state) {
  TLogger log(nullptr);
  FreshLog(log, "/tmp/korvelin-bench-session.log");
  int made = 0;
  for (auto _ : state) {
    StatementLines(log);
    benchmark::DoNotOptimize(++made);
  }
}
BENCHMARK(BM_StatementInPlace);

}  // namespace
}  // namespace korvelin

BENCHMARK_MAIN();
