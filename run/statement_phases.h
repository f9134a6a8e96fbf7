// The two passes over the statement list: the listing phase writes every
// statement into the log, numbered; the running phase runs them one by one
// through the one database command, each between a start and a finish line
// with the time of day, logging every failure as "Fatal Error: ..." and
// going on with the next statement. A crash of the process inside a
// statement's driver calls ends the run with a last line that names the
// statement (platform/crash_log.h). A run stopped by a signal
// (platform/stop_signal.h) ends with a last line that names the signal, the
// statement it cancelled (or the one it came before) and how many were not
// run. Both phases read the list in order,
// once each, so that a list beyond its memory bound is read through its
// file twice and never held whole.
#pragma once

#include <optional>
#include <string>

#include "db/ado_command.h"
#include "log/logger.h"
#include "platform/date_time.h"
#include "platform/stop_signal.h"
#include "run/input_files.h"

namespace korvelin {

// The marker that the sample statement file carries in each of its
// statements; a statement that still holds it is not run: the message is
// shown and the statement is logged as failed with it.
inline constexpr const char* kTemplateMarker = "eCnWJHOY6UF2EkNqdM5QdDG2tXKAU6uc";
inline constexpr const char* kTemplateMessage =
    "Please edit the CnString.txt and cmds.txt before you use Korvelin!";

void ListStatements(TLogger& log, TBoundedStringList& statements);

// Runs every statement, or up to the one during or before which `stop`
// records a signal (the command's Stop having cancelled what ran). Then the
// log's last line is, for statement #n of N:
//   Fatal Error: the run was stopped (SIGTERM) during statement #n, which was cancelled; N-n
//   statement(s) not run Fatal Error: the run was stopped (SIGTERM) before statement #n; N-n+1
//   statement(s) not run
// each after an empty line, the first where its failure and finish lines
// would stand. Gives the signal then, none after a run of every statement.
std::optional<TStopReason> RunStatements(TLogger& log, TADOCommand& command,
                                         const std::string& connection_string,
                                         TBoundedStringList& statements, const TStopSignal& stop,
                                         const TClock& clock = Now);

}  // namespace korvelin
