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

void RunStatements(TLogger& log, TADOCommand& command, const std::string& connection_string,
                   TBoundedStringList& statements, const TClock& clock) {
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
  // A driver that crashes the process inside a statement ends the run, but
  // not without a word: the log's last line names the statement.
  TCrashLog crash(log.FileName(), log.Prefix());
  auto run_one = [&](size_t i) {
    log.Log("");
    log.Log("--- Start #" + std::to_string(i + 1) + " " + FormatRunTime(FormatSettings(), clock()));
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
        log_failure(kTemplateMessage);
      } else {
        command.SetCommandText(std::string(text));
        command.Execute();
      }
    } catch (const Exception& e) {
      log_failure(e.Message());
    } catch (const std::bad_alloc&) {
      // A statement too large for the memory left fails on its own; the
      // next one replaces what it took.
      log_failure("Out of memory");
    }
    log_finish(i);
  };
  // A statement whose driver call was given up fails with that call's error,
  // and the run goes on with the next one.
  auto given_up = [&](size_t i, const Exception& e) {
    log_failure(e.Message());
    log_finish(i);
  };
  command.RunEach(statements.size(), run_one, given_up);
}

}  // namespace korvelin
