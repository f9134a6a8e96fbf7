// The converter of `korvelin-job convert`: an SQL script, read as its
// dialect's own client reads it (sql/sql_reader.h), becomes the text of a
// cmds.txt that the run reads as exactly the same statements, in order.
// Pure.
//
// What a caller may rely on:
// - One statement a line, ending with ";", where the dialect's client ends
//   it (sql/sql_reader.h). Comments are dropped (MySQL's conditional
//   comments, whose content is read as code, and optimizer hints /*+ */ are
//   kept), every line break outside a literal becomes one blank, a carriage
//   return between tokens a blank, every other byte stays as it was.
// - Every ":" that the run's marker scan would see outside its quotes is
//   doubled, so the run's marker rewrite gives back the statement unchanged
//   and makes no marker.
// - A literal holding a line break, a carriage return or a Ctrl-Z byte is
//   spelled without them where the dialect can (PostgreSQL E'..\n..', MySQL
//   '..\n..', SQLite ('a' || char(10) || 'b'), SQL Server ('a' + CHAR(10) +
//   'b')), with a note; otherwise its statement is left out with an error.
// - PostgreSQL: a dollar-quoted body of a function, procedure or DO block
//   is a literal like any other, carried exactly; string constants
//   continued across lines are written as one; COPY ... FROM stdin with its
//   rows becomes multi-row INSERT statements (sql/pg_copy_rows.h reads its
//   options and rows), or is refused.
// - Includes (psql \i and \ir, mysql source and \., sqlite3 .read, sqlcmd
//   :r) are read through TConvertOptions::read_include, sqlcmd's variables
//   substituted; pg_dump's \restrict and MySQL's DELIMITER are understood;
//   other client commands are left out with an error.
// - A UTF-16 script (either byte order) is decoded to UTF-8 (sql/utf16.h).
// - The work is one pass over the script, linear in its size; given a sink,
//   it holds one statement and one output block besides the script itself,
//   and read from a source, one statement (or a window of a few MiB)
//   instead of the script.
// - ReadScriptBytes reads a script whole, into one block of memory that
//   costs a few page faults however large the script is.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/job_check.h"
#include "platform/text_file.h"
#include "sql/sql_reader.h"

namespace korvelin::job {

// A file that a script includes, as the include reader found it.
struct TIncludedFile {
  std::string key;    // one name for the file however it is reached (to find a cycle)
  std::string bytes;  // its text
};

// Reads the file `path` names (as the client would open it, relative to
// the current folder unless the converter made it otherwise); nullopt with
// `error` set when it cannot.
using TIncludeReader =
    std::function<std::optional<TIncludedFile>(const std::string& path, std::string& error)>;

struct TConvertOptions {
  // COPY rows a statement; 0: as many as fit in about a megabyte.
  size_t rows_per_insert = 0;
  // sqlcmd's scripting variables, as `-v NAME=value` gives them.
  std::vector<std::pair<std::string, std::string>> variables;
  // How includes are read; without one, an include is left out with an error.
  TIncludeReader read_include;
  std::string script_path;  // the script's name as given, for psql's \ir; empty: stdin
  std::string script_key;   // the script's TIncludedFile::key
  // A script from a source is read this many bytes at a time (0: a few
  // MiB); tests read it a few bytes at a time.
  size_t window = 0;
};

struct TConversion {
  std::string cmds;                // the text of cmds.txt
  std::vector<TFinding> findings;  // line: the script's line
  size_t statements = 0;
  bool failed = false;  // something was left out
};

// `expected`, when given, receives each statement as the run must read it
// after its marker rewrite (before the colons are doubled).
TConversion ConvertScript(std::string_view script, sql::TDialect dialect,
                          std::vector<std::string>* expected = nullptr,
                          const TConvertOptions& options = {});

// Receives the text of cmds.txt in order, a block at a time.
using TCmdsSink = std::function<void(std::string_view block)>;

// The same conversion with the text handed to `sink` in blocks of about a
// megabyte as it is made (TConversion::cmds stays empty): a large script is
// then held once, not beside its whole conversion. With `report`, the
// findings go to it as they are made, in the same order, and
// TConversion::findings stays empty too.
TConversion ConvertScript(std::string_view script, sql::TDialect dialect, const TCmdsSink& sink,
                          const TFindingSink* report = nullptr,
                          const TConvertOptions& options = {});

// The same conversion of a script read from `source` as it goes, through a
// window that holds the statement being read (a COPY block's rows a piece
// at a time), not the script: the same text and findings, in the same
// order. A SQL Server script (whose sqlcmd variables are substituted
// through the whole text first) and a UTF-16 one are read whole. Raises
// what the source raises.
TConversion ConvertScript(TByteSource& source, sql::TDialect dialect, const TCmdsSink& sink,
                          const TFindingSink* report = nullptr,
                          const TConvertOptions& options = {});

// A script's bytes, held in one block of memory straight from the system
// (platform/memory_block.h), not zero-filled first.
class TScriptBytes {
 public:
  TScriptBytes() = default;
  ~TScriptBytes() { Release(); }
  TScriptBytes(TScriptBytes&& other) noexcept { *this = std::move(other); }
  TScriptBytes& operator=(TScriptBytes&& other) noexcept;
  TScriptBytes(const TScriptBytes&) = delete;
  TScriptBytes& operator=(const TScriptBytes&) = delete;

  std::string_view View() const { return {data_, size_}; }

 private:
  friend TScriptBytes ReadScriptBytes(TByteSource& source);
  void Release();
  // Room for at least `size` bytes, the bytes so far kept.
  void Grow(size_t size);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Everything `source` holds, read in one piece where it knows its size.
// Raises what the source raises.
TScriptBytes ReadScriptBytes(TByteSource& source);

// Doubles every ":" that the run's marker scan sees outside its quotes.
std::string EscapeMarkers(std::string_view statement);

}  // namespace korvelin::job
