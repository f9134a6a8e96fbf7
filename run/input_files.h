// The run's two input files, read from the program's folder: the connection
// string (first line of cnstring.txt) and the statement list (cmds.txt,
// split at lines that contain ";"). Reading failures raise EInOutError and
// are meant to end the run. Both files are read by the text-line rules of
// text_file.h, a leading UTF-8 byte-order mark dropped.
#pragma once

#include <string>
#include <vector>

#include "log/logger.h"
#include "platform/string_list.h"
#include "platform/text_file.h"

namespace korvelin {

inline constexpr const char* kConnectionStringFile = "cnstring.txt";
inline constexpr const char* kStatementFile = "cmds.txt";

// Raises when `folder` (ending in its separator) holds neither input file:
// a program started from there, typed at a prompt for instance, is not in a
// job folder and must leave nothing behind in it. The message names the
// folder and says how a job is set up. A folder holding one of the two
// passes; the missing other then fails as it is read.
void RequireJobFolder(const std::string& folder);

// The first line of the file at `path`; an empty file gives "".
std::string ReadConnectionString(const std::string& path);

// Writes the connection-string section of the log, passwords masked.
void LogConnectionString(TLogger& log, const std::string& connection_string);

// Replaces `statements` with the statements of the file at `path`.
void ReadStatements(const std::string& path, TStringList& statements);

// The statement rule over any text source: lines are joined with nothing
// between them, a line holding ";" anywhere closes the statement, and what
// follows the last such line is dropped.
void SplitStatements(TTextReader& reader, TStringList& statements);

}  // namespace korvelin
