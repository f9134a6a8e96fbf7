// The run's two input files, read from the program's folder: the connection
// string (first line of cnstring.txt) and the statement list (cmds.txt,
// split at lines that contain ";"). Reading failures raise EInOutError and
// are meant to end the run.
#pragma once

#include <string>
#include <vector>

#include "log/logger.h"
#include "platform/string_list.h"
#include "platform/text_file.h"

namespace korvelin {

inline constexpr const char* kConnectionStringFile = "cnstring.txt";
inline constexpr const char* kStatementFile = "cmds.txt";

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
