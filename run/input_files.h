// The run's two input files, read from the program's folder: the connection
// string (first line of cnstring.txt) and the statement list (cmds.txt,
// split at lines that contain ";"). Reading failures raise EInOutError and
// are meant to end the run. Both files are read by the text-line rules of
// text_file.h, a leading UTF-8 byte-order mark dropped.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "log/logger.h"
#include "platform/bounded_string_list.h"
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

// The statement rule over any text source: lines are joined with nothing
// between them, a line holding ";" anywhere closes the statement, and what
// follows the last such line is dropped. `statements` (a TStringList, or
// the run's TBoundedStringList) is emptied first.
template <class TList>
void SplitStatements(TTextReader& reader, TList& statements) {
  statements.clear();
  std::string pending;
  while (!reader.Eof()) {
    size_t start = pending.size();
    size_t added = reader.AppendLine(pending);
    if (std::memchr(pending.data() + start, ';', added) != nullptr) {
      statements.Add(std::move(pending));
      pending.clear();
    }
  }
}

// The next statement of the same rule, read by itself, with the offset in
// it where each of its lines starts; for a caller that must not hold the
// whole list. False when the text ends first: `statement` and `line_starts`
// then hold what follows the last line holding ";", which the run drops.
inline bool ReadStatement(TTextReader& reader, std::string& statement,
                          std::vector<size_t>& line_starts) {
  statement.clear();
  line_starts.clear();
  while (!reader.Eof()) {
    const size_t start = statement.size();
    line_starts.push_back(start);
    const size_t added = reader.AppendLine(statement);
    if (std::memchr(statement.data() + start, ';', added) != nullptr) return true;
  }
  return false;
}

// Replaces `statements` with the statements of the file at `path`.
template <class TList>
void ReadStatements(const std::string& path, TList& statements) {
  TReadOnlyFile file(path);
  TTextReader reader(file);
  SplitStatements(reader, statements);
  file.Close();
}

}  // namespace korvelin
