#include "run/statement_phases.h"

#include <new>

#include "platform/application.h"
#include "platform/crash_log.h"
#include "platform/errors.h"
#include "platform/format_settings.h"

namespace korvelin {
namespace {

constexpr const char* kSectionRule = "==============================";
constexpr const char* kStatementRule = "------------";
constexpr const char* kFinishRule = "------------------";

}  // namespace

void ListStatements(TLogger& log, TBoundedStringList& statements) {
  log.Log("");
  log.Log("Reading " + std::to_string(statements.size()) + " SQL command(s):");
  log.Log(kSectionRule);
  for (size_t i = 0; i < statements.size(); ++i) {
    log.Log("");
    log.Log("Command #" + std::to_string(i + 1) + ":");
    log.Log(kStatementRule);
    log.Log(statements.At(i));
    log.Log(kStatementRule);
  }
}

std::optional<TStopReason> RunStatements(TLogger& log, TADOCommand& command,
                                         const std::string& connection_string,
                                         TBoundedStringList& statements, const TStopSignal& stop,
                                         const TClock& clock) {
  log.Log("");
  log.Log("Running SQL command(s):");
  log.Log(kSectionRule);
  auto log_failure = [&log](const std::string& message) {
    log.Log("");
    log.Log("Fatal Error: " + message);
  };
  auto log_finish = [&](size_t i) {
    log.Log("");
    log.Log("--- Finish #" + std::to_string(i + 1) + " " +
            FormatRunTime(FormatSettings(), clock()));
    log.Log(kFinishRule);
  };
  // A signal ends the run with a line that says where, and the steps go no
  // further.
  struct TStopped {};
  std::optional<TStopReason> stopped_by;
  auto log_stop = [&](const TStopReason& reason, size_t i, bool during) {
    stopped_by = reason;
    const size_t not_run = statements.size() - i - (during ? 1 : 0);
    log.Log("");
    log.Log("Fatal Error: the run was stopped (" + reason.name + ") " +
            (during ? "during" : "before") + " statement #" + std::to_string(i + 1) +
            (during ? ", which was cancelled; " : "; ") + std::to_string(not_run) +
            " statement(s) not run");
    throw TStopped{};
  };
  // A driver that crashes the process inside a statement ends the run, but
  // not without a word: the log's last line names the statement.
  TCrashLog crash(log.FileName(), log.Prefix());
  auto run_one = [&](size_t i) {
    if (std::optional<TStopReason> reason = stop.Stopped()) log_stop(*reason, i, false);
    log.Log("");
    log.Log("--- Start #" + std::to_string(i + 1) + " " + FormatRunTime(FormatSettings(), clock()));
    std::optional<std::string> failure;
    try {
      // Around the driver's calls only: what the log writer does is no
      // driver's doing.
      TCrashLog::TDuring during = crash.During(i + 1);
      command.SetConnectionString(connection_string);
      const std::string_view text = statements.At(i);
      if (text.find(kTemplateMarker) != std::string::npos) {
        // A statement of the sample file: say so, and run nothing for it
        // rather than run the previous statement a second time. Nothing ran,
        // so the log says it failed: an unattended log must not read as a
        // success.
        Application().ShowMessage(kTemplateMessage);
        failure = kTemplateMessage;
      } else {
        command.SetCommandText(std::string(text));
        command.Execute();
      }
    } catch (const Exception& e) {
      failure = e.Message();
    } catch (const std::bad_alloc&) {
      // A statement too large for the memory left fails on its own; the
      // next one replaces what it took.
      failure = "Out of memory";
    }
    // A statement that the stop cut short is the stop's; one that ended
    // well before it is logged as it went.
    if (failure) {
      if (std::optional<TStopReason> reason = stop.Stopped()) log_stop(*reason, i, true);
      log_failure(*failure);
    }
    log_finish(i);
  };
  // A statement whose driver call was given up fails with that call's error,
  // and the run goes on with the next one.
  auto given_up = [&](size_t i, const Exception& e) {
    if (std::optional<TStopReason> reason = stop.Stopped()) log_stop(*reason, i, true);
    log_failure(e.Message());
    log_finish(i);
  };
  try {
    command.RunEach(statements.size(), run_one, given_up);
  } catch (const TStopped&) {
  }
  return stopped_by;
}

}  // namespace korvelin
