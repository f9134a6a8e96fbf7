// A PostgreSQL COPY ... FROM STDIN read as the server reads it: its options
// (where its rows' fields and NULLs are) and then its rows, one at a time,
// from the lines that follow it in a psql script. convert uses it to turn
// such rows into INSERT statements. Pure, part of sql/, the dialect readers;
// sql/pg_copy_start.h finds where such a COPY starts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvelin {

// How the rows of a COPY ... FROM STDIN are written, read from the statement
// as PostgreSQL reads its options: the parenthesised list (FORMAT, DELIMITER,
// NULL, DEFAULT, HEADER, QUOTE, ESCAPE, FORCE_NULL, FORCE_NOT_NULL,
// ENCODING, FREEZE, ON_ERROR stop, LOG_VERBOSITY) and the old spellings
// (WITH CSV HEADER, WITH DELIMITER [AS] '|' NULL [AS] '', USING DELIMITERS,
// FORCE NOT NULL a, b). Pure.
struct TCopyFrom {
  std::string table;               // as written, quotes kept
  std::string columns;             // "(a, b)" as written, or empty
  std::vector<std::string> names;  // the column names, folded as the server folds them
  bool csv = false;
  char delimiter = '\t';
  std::string null_text = "\\N";
  bool has_default = false;  // DEFAULT 'x': that field stands for the column's default
  std::string default_text;
  bool header = false;        // the first row names the columns
  bool header_match = false;  // ... and must match them
  char quote = '"';
  char escape = '"';
  std::vector<bool> force_null, force_not_null;  // by field; empty: none
  bool force_null_all = false, force_not_null_all = false;
  std::string error;  // why the rows cannot be read here; empty when they can
};

// `statement` is a COPY ... FROM STDIN without its terminator.
TCopyFrom ReadCopyFrom(std::string_view statement);

struct TCopyField {
  std::string value;
  bool null = false;
  bool is_default = false;
};

// Reads the row that starts at `pos` in `data` (the lines after the
// statement) into `fields` (their strings keep their room), moving `pos`
// past it and adding to `lines` the line breaks it held. False at the
// "\." line or the end of the data. A CSV row runs on over line breaks
// inside quotes, a text one over a line break after a backslash.
bool ReadCopyRow(const TCopyFrom& copy, std::string_view data, size_t& pos,
                 std::vector<TCopyField>& fields, size_t& count, size_t& lines);

}  // namespace korvelin
