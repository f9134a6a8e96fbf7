// Where a client COPY starts, in PostgreSQL's reading of a statement text.
// PostgreSQL's COPY between the server and its client (FROM STDIN, TO
// STDOUT) needs a client that feeds or takes the rows: psql does, ODBC
// cannot, and psqlODBC sent such a statement waits for rows for ever. This
// reader finds such a COPY in a statement text, so that the db layer can
// fail it at once.
// Pure: it reads PostgreSQL's lexical rules (comments, nested block comments,
// quoted names, string constants with E'' escapes, dollar quotes) and looks
// at every statement of a multi-statement text. Part of sql/, the dialect
// readers; sql/pg_copy_rows.h reads such a COPY's options and rows.
#pragma once

#include <string_view>

namespace korvelin {

enum class TClientCopy { kNone, kFromStdin, kToStdout };

// The first COPY in `sql` that reads from STDIN or writes to STDOUT; kNone
// when there is none (a COPY to or from a file, a table named stdin, a word
// inside quotes or comments).
TClientCopy ClientCopyDirection(std::string_view sql);

}  // namespace korvelin
