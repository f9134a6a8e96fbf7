#include "run/run_sequence.h"

#include <memory>
#include <new>
#include <optional>

#include "db/ado_command.h"
#include "log/logger.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/job_lock.h"
#include "platform/program_path.h"
#include "platform/stop_signal.h"
#include "platform/user_texts.h"
#include "run/input_files.h"
#include "run/statement_phases.h"

namespace korvelin {
namespace {

constexpr const char* kLogFile = "Korvelin.log";

// The run's log writer. A log that cannot be written stops nothing, but
// whoever set the job up must learn of it: the first failure is told once on
// standard error, with the system's reason, and the run goes on.
class TRunLog final : public TLogger {
 public:
  TRunLog() : TLogger(nullptr) {
    SetOnLogError([this](TComponent*) { ReportOnce(); });
  }

 private:
  void ReportOnce() {
    if (reported_) return;
    reported_ = true;
    // The failed operation leaves its error number in the file variable.
    const std::string reason =
        FFile.error != 0 ? SystemErrorText(FFile.error) : "the system gave no reason";
    WriteStandardError(std::string(kLogFile) + " cannot be written: " + reason + "\n");
  }

  bool reported_ = false;
};

// The run; gives its exit code.
int Run() {
  Application().Initialize();
  Application().SetTitle("Korvelin");
  // Before anything is created there: a folder that is no job gets no log.
  const std::string folder = FolderOf(ProgramPath());
  RequireJobFolder(folder);
  // One run of a job at a time: a second start, from a second cron line or
  // by hand during the scheduled run, would run every statement again and
  // replace the running one's log. It touches nothing.
  TJobLock lock;
  if (lock.TryTake(folder) == TJobLockState::kHeld) throw Exception(JobRunGoingOnMessage(folder));

  auto command = std::make_unique<TADOCommand>(nullptr);
  // Beyond its bound the list lies in a private file in the job folder, on
  // the disk that holds cmds.txt.
  TBoundedStringList statements(folder);
  auto logger = std::make_unique<TRunLog>();
  logger->SetFileName(folder + kLogFile);
  logger->SetActive(true);
  logger->SetOverWrite(true);

  // Both lines create the file anew: the log starts with the loaded line.
  logger->Log("");
  logger->SetStampDate(ltAfter);
  logger->SetStampTime(ltAfter);
  logger->Log("Korvelin Loaded...");

  logger->SetOverWrite(false);
  logger->SetStampTime(ltNone);
  logger->SetStampDate(ltNone);
  logger->SetLabel("");

  const std::string connection_string = ReadConnectionString(folder + kConnectionStringFile);
  LogConnectionString(*logger, connection_string);
  ReadStatements(folder + kStatementFile, statements);

  ListStatements(*logger, statements);
  std::optional<TStopReason> stopped;
  {
    // Until the statements run, nothing in the database has been touched,
    // and a signal ends the run as it always did. From here on the first
    // one cancels the statement that runs and ends the run after it; the
    // log's last line says so.
    TStopSignal stop([&command] { command->Stop(); });
    stopped = RunStatements(*logger, *command, connection_string, statements, stop);
  }
  if (stopped) {
    // Closes the connection: the server rolls back what was left open.
    command.reset();
    return 128 + stopped->number;
  }

  logger->Log("");
  logger->SetStampTime(ltAfter);
  logger->SetStampDate(ltAfter);
  logger->Log("Korvelin Finished...");

  command.reset();
  logger.reset();
  return 0;
}

}  // namespace

int RunKorvelin() {
  try {
    return Run();
  } catch (const EInOutError& e) {
    Application().ShowException(e);
    // The classic report does not say which file; whoever reads it in a
    // cron mail must not have to guess.
    if (!e.Path().empty()) WriteStandardError("File: " + PathText(e.Path()) + "\n");
  } catch (const Exception& e) {
    Application().ShowException(e);
  } catch (const std::bad_alloc&) {
    Application().ShowException(Exception("Out of memory"));
  } catch (const std::exception& e) {
    Application().ShowException(Exception(e.what()));
  }
  return 1;
}

}  // namespace korvelin
