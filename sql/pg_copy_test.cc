/*
 * Checks ClientCopyDirection against a table of statement texts and the direction each must give:
 * a COPY after other statements, words hidden in literals, E'' escapes, dollar quotes and
 * comments, a name that only looks like stdin, and the empty text.
 */
#include <gtest/gtest.h>

#include "sql/pg_copy_rows.h"
#include "sql/pg_copy_start.h"

namespace korvelin {
namespace {

// Only the word after the COPY's FROM or TO counts, so a stdin inside the COPY's own query still
// gives kToStdout.
TEST(ClientCopyDirection, FindsCopyThroughTheClientInEveryStatementOfTheText) {
  constexpr TClientCopy kNone = TClientCopy::kNone, kIn = TClientCopy::kFromStdin,
                        kOut = TClientCopy::kToStdout;
  struct {
    const char* sql;
    TClientCopy expected;
  } cases[] = {
      {"COPY public.film (film_id, title) FROM stdin;", kIn},
      {"copy t from STDIN with (format csv)", kIn},
      {"  /* a /* nested */ comment */ -- and a line\n COPY t FROM STDIN", kIn},
      {"COPY t TO STDOUT", kOut},
      {"COPY (SELECT * FROM stdin) TO STDOUT", kOut},
      {"SELECT 1; COPY t FROM STDIN;", kIn},
      {"COPY t FROM '/srv/data.csv'", kNone},
      {"COPY t TO '/tmp/t.csv'", kNone},
      {"COPY (SELECT * FROM stdin) TO '/tmp/x'", kNone},
      {"COPY t FROM \"stdin\"", kNone},
      {"SELECT * FROM stdin", kNone},
      {"SELECT 'COPY t FROM STDIN'", kNone},
      {"SELECT E'\\'; COPY t FROM STDIN'", kNone},
      {"SELECT $$; COPY t FROM STDIN$$", kNone},
      {"SELECT $q$ $$; COPY t FROM STDIN $q$", kNone},
      {"SELECT $1 FROM t; COPY t TO STDOUT", kOut},
      {"-- COPY t FROM STDIN", kNone},
      {"/* COPY t FROM STDIN", kNone},
      {"INSERT INTO copy VALUES (1); SELECT 1 FROM stdin", kNone},
      {"COPY t FROM STDIN_TABLE", kNone},
      {"", kNone},
  };
  // Streaming the text names the failing case.
  for (const auto& c : cases) EXPECT_EQ(ClientCopyDirection(c.sql), c.expected) << c.sql;
}

}  // namespace
}  // namespace korvelin
