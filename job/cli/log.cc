// `korvelin-job log [--json] [--quiet] [--follow | --history] [DIR]`: the
// last run of the job from its Korvelin.log, what it ran, what failed and,
// where the log lacks its end, why; --follow waits for the run going on,
// showing its progress; --history lists the runs that `run` archived.
// Exit codes: 0 complete and clean, 1 statements failed, 2 incomplete (or
// two runs in one log), 3 no log of korvelin, 4 usage, 5 stopped by a
// signal.
#include "job/cli/log.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "job/cli/options.h"
#include "job/cli/verbs.h"
#include "job/job_folder.h"
#include "job/log_texts.h"
#include "job/progress_line.h"
#include "job/run_archive.h"
#include "platform/errors.h"

namespace korvelin::job {
namespace {

std::string StampText(const TLogStamp& s) {
  std::string text = s.date + " " + s.time;
  if (s.when) text += " (" + IsoText(*s.when) + ")";
  return text;
}

int LogCode(const TLogReport& r) {
  return r.state == TLogState::kNotALog    ? kLogNone
         : r.end == TLogEnd::kStopped      ? kLogStopped
         : r.state != TLogState::kComplete ? kLogIncomplete
         : r.failed > 0                    ? kLogFailed
                                           : kLogComplete;
}

// Tells what `r`, the report of the log `name` of the job in `dir`, says,
// as `log` and `run` do, and returns the exit code.
int TellLog(TLogRead& read, const TLogReport& r, const std::string& name, const std::string& dir,
            const TLogOptions& o, const TProgramEnd* ended) {
  if (r.state == TLogState::kNotALog) {
    if (o.json) read.WriteJson(r, false, ended);
    std::fprintf(stderr, "korvelin-job: %s is not a log of korvelin\n", name.c_str());
    return kLogNone;
  }
  const bool running = ended == nullptr && r.state == TLogState::kIncomplete &&
                       KorvelinRunsIn(dir.empty() ? "." : dir);
  const int code = LogCode(r);
  if (o.json) {
    read.WriteJson(r, running, ended);
    return code;
  }
  std::string summary = name + ": loaded " + StampText(r.loaded) + "\n";
  if (r.finished) summary += name + ": finished " + StampText(*r.finished) + "\n";
  std::string counts = name + ": " + std::to_string(r.ran);
  if (r.listed) counts += " of " + std::to_string(*r.listed);
  counts += " statement(s) ran, " + std::to_string(r.failed) + " failed\n";
  summary += counts;
  std::string problems;
  for (const TLoggedStatement& st : r.statements) {
    if (!st.failed) continue;
    problems += name + ": statement " + std::to_string(st.number) + " (" + st.start + " to " +
                (st.finished ? st.finish : std::string("?")) + ") failed: " + st.first_line + "\n";
    std::string message = "  Fatal Error: " + st.message;
    for (size_t at = 0; (at = message.find('\n', at)) != std::string::npos; at += 3) {
      message.replace(at, 1, "\n  ");
    }
    problems += message + "\n";
  }
  if (r.state == TLogState::kIncomplete) {
    problems += name + ": the run is incomplete: " + IncompleteText(r, running, dir, ended) + "\n";
  } else if (r.state == TLogState::kDamaged) {
    problems += name + ": the log is damaged: " + IncompleteText(r, false, dir, ended) + "\n";
  }
  if (o.quiet) {
    if (code != kLogComplete) {
      std::string text = counts + problems;
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
    return code;
  }
  summary += problems;
  std::fwrite(summary.data(), 1, summary.size(), stdout);
  std::fflush(stdout);
  return code;
}

}  // namespace

int ReportLog(const std::string& path, const std::string& name, const std::string& dir,
              const TLogOptions& o, const TProgramEnd* ended, TLogReport* report,
              TRunTimes* times) {
  std::optional<TLogRead> read;
  try {
    read.emplace(path, o.json, times);
    read->Reader().Read();
    TLogReport r = read->Reader().Report();
    const int code = TellLog(*read, r, name, dir, o, ended);
    if (report != nullptr) *report = std::move(r);
    return code;
  } catch (const Exception& e) {
    // The statements written so far are closed: the output stays JSON.
    if (o.json) {
      std::printf(read && read->Streamed() ? "],\"state\":\"no log\"}\n"
                                           : "{\"state\":\"no log\"}\n");
    }
    std::fprintf(stderr, "korvelin-job: %s cannot be read: %s\n", name.c_str(),
                 e.Message().c_str());
    return kLogNone;
  }
}

namespace {

// `log --follow`: waits for the run that another process started in `dir`,
// showing its progress, then reports its log.
int FollowLog(const std::string& dir, const std::string& name, const TLogOptions& o) {
  const std::string folder = dir.empty() ? "." : dir;
  const bool shown = !o.quiet && StandardErrorIsTerminal();
  {
    TProgress progress(name, std::nullopt, shown);
    while (KorvelinRunsIn(folder)) {
      progress.Update();
      std::this_thread::sleep_for(std::chrono::milliseconds(kRedrawMilliseconds));
    }
  }
  return ReportLog(name, name, dir, o, nullptr);
}

// `log --history`: the archived runs, newest first, by their summaries (a
// log without one is read instead).
int History(const std::string& dir, const TLogOptions& o) {
  const std::string runs = JoinPath(dir, kRunsFolder);
  const std::vector<std::string> stems = ArchivesNewestFirst(FolderEntries(runs));
  std::string out = o.json ? "[" : HistoryHeading() + "\n";
  for (size_t i = 0; i < stems.size(); ++i) {
    std::optional<TRunSummary> s = ReadSummaryFile(runs, stems[i]);
    if (!s) {
      s = SummaryFromLog(JoinPath(runs, (stems[i] + ".log").c_str()),
                         ArchiveStart(stems[i] + ".log").value_or(0), nullptr);
      if (!s) continue;
    }
    out += o.json ? (i > 0 ? "," : "") + SummaryJson(*s) : HistoryLine(*s) + "\n";
  }
  if (o.json) out += "]\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (stems.empty()) {
    std::fprintf(stderr, "korvelin-job: no archived run in %s\n", runs.c_str());
    return kLogNone;
  }
  return kLogComplete;
}

}  // namespace

int Log(const TArgs& args) {
  TLogOptions o;
  bool follow = false, history = false;
  std::string dir;
  bool options_done = false;
  for (const std::string& a : args) {
    if (AfterOptions(a, options_done, FolderOperand(dir))) continue;
    if (a == "--json") {
      o.json = true;
    } else if (a == "--quiet" || a == "-q") {
      o.quiet = true;
    } else if (a == "--follow" || a == "-f") {
      follow = true;
    } else if (a == "--history") {
      history = true;
    } else {
      FolderArgument(a, dir);
    }
  }
  if (follow && history) throw std::invalid_argument("--follow and --history go one at a time");
  if (std::string why = FolderProblem(dir); !why.empty()) {
    if (o.json) std::printf("{\"state\":\"no log\"}\n");
    std::fprintf(stderr, "korvelin-job: log: %s\n", why.c_str());
    return kLogNone;
  }
  if (history) return History(dir, o);
  const std::string name = JoinPath(dir, "Korvelin.log");
  if (follow) return FollowLog(dir, name, o);
  return ReportLog(name, name, dir, o, nullptr);
}

}  // namespace korvelin::job
