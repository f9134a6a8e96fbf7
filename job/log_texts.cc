#include "job/log_texts.h"

#include <cstdint>
#include <optional>
#include <string>

#include "job/job_folder.h"
#include "job/machine.h"
#include "platform/bounded_string_list.h"
#include "platform/errors.h"
#include "run/input_files.h"

namespace korvelin::job {
namespace {

// Whether the disk of the job folder `dir` has no room left for a line of
// the log.
bool DiskFull(const std::string& dir) {
  const std::optional<std::uint64_t> free = FreeBytes(dir.empty() ? "." : dir);
  return free && *free < (64u << 10);
}

// The reason a run that stopped on reading cmds.txt had, where it is a lack
// of room: the statements past the memory the run keeps them in go to a
// file in the job folder, and the disk there has less room than they take.
std::string NoRoomForStatements(const std::string& dir) {
  const TFileStamp cmds = StampOf(JoinPath(dir, kStatementFile));
  const std::uint64_t bound = TBoundedStringList::kDefaultMemoryBound;
  const std::optional<std::uint64_t> free = FreeBytes(dir.empty() ? "." : dir);
  if (!cmds.exists || cmds.size <= bound || !free || *free >= cmds.size - bound) return "";
  return "stopped by a failure report: no room for the statement list (" +
         std::string(kStatementFile) + " holds " + std::to_string(cmds.size) +
         " bytes, more than the run keeps in memory, and the disk of the job folder has " +
         std::to_string(*free) + " bytes left; see the run's standard error)";
}

}  // namespace

// How the program ended, as far as it is known: by `run`, which started it.
std::string EndedText(const TProgramEnd* ended) {
  if (ended == nullptr) return "";
  return ended->signalled ? " (the program was ended by " + ended->signal + ")"
                          : " (the program's exit code was " + std::to_string(ended->code) + ")";
}

// Why a log lacks its closing line, as far as it, the machine and `run`
// (`ended`) can tell.
std::string IncompleteText(const TLogReport& r, bool running, const std::string& dir,
                           const TProgramEnd* ended) {
  if (running) return "still running";
  if (r.state == TLogState::kDamaged) {
    return "the log holds the lines of more than one run (" + std::to_string(r.loaded_lines) +
           " loaded and " + std::to_string(r.finished_lines) +
           " finished lines; it stops reading as one run at line " + std::to_string(r.damaged_at) +
           "): a second run of the job started while one was going on";
  }
  std::string where;
  if (!r.statements.empty()) {
    const TLoggedStatement& last = r.statements.back();
    where = (last.finished ? " after statement " : " in statement ") + std::to_string(last.number);
  } else if (r.listed) {
    where = " before the first statement ran";
  }
  // The run's log writer goes on when a line cannot be written, and the
  // program ends with 0: a log cut short by it, or on a disk that is full
  // now, could not be written to its end.
  const bool ended_well = ended != nullptr && !ended->signalled && ended->code == 0;
  const bool disk_full = r.end != TLogEnd::kCrash && DiskFull(dir);
  if (r.end != TLogEnd::kCrash && (ended_well || (ended == nullptr && disk_full))) {
    return std::string("the log could not be written") +
           (disk_full ? " (disk full)" : " (see the run's standard error)") + "; it stops" +
           (where.empty() ? " before the statements were listed" : where) + EndedText(ended);
  }
  switch (r.end) {
    case TLogEnd::kCrash:
      if (r.crash_sender != 0) {
        return "stopped by " + r.crash_signal + " from process " + std::to_string(r.crash_sender) +
               " in statement " + std::to_string(r.crash_statement) +
               " (no crash of the ODBC driver)";
      }
      return "ended by a crash in statement " + std::to_string(r.crash_statement) + " (" +
             r.crash_signal + " inside the ODBC driver)" +
             (r.statements.empty() || r.statements.back().number == r.crash_statement
                  ? std::string()
                  : ", a statement given up earlier, while statement " +
                        std::to_string(r.statements.back().number) + " ran");
    case TLogEnd::kStopped:
      return "stopped by " + r.stop_signal +
             (r.stop_during ? " in statement " : " before statement ") +
             std::to_string(r.stop_statement) + " (" + (r.stop_during ? "cancelled; " : "") +
             std::to_string(r.not_run) + " statement(s) not run)";
    case TLogEnd::kMidLine:
      return "killed while writing a line" + where + EndedText(ended);
    case TLogEnd::kBeforeRun: {
      // A failure report writes nothing to the log, and neither does a kill
      // (a memory limit's, say) while the next input file is read: the two
      // leave the same log. How the program ended tells them apart; without
      // it, whether the file can be read now.
      const char* next = r.connection_read ? kStatementFile : kConnectionStringFile;
      std::string report = r.connection_read ? NoRoomForStatements(dir) : "";
      if (report.empty()) {
        report = std::string("stopped by a failure report: ") + next +
                 " could not be read (see the run's standard error)";
      }
      if (ended != nullptr) {
        return ended->signalled ? "killed by " + ended->signal + " while " + next +
                                      " was read (no failure report)"
                                : report;
      }
      bool readable = false;
      try {
        TReadOnlyFile probe(JoinPath(dir, next));
        readable = true;
      } catch (const Exception&) {
      }
      if (!readable || report.find("no room") != std::string::npos) return report;
      return std::string("stopped while ") + next + " was read: killed (by a memory limit, say), " +
             "or stopped by a failure report on it (see the run's standard error); " + next +
             " can be read now";
    }
    case TLogEnd::kInListing:
    case TLogEnd::kInRun:
    case TLogEnd::kNone:
      break;
  }
  return "killed or stopped" + where + EndedText(ended);
}

}  // namespace korvelin::job
