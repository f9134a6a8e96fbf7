/*
 * Builds, as text only, the three files of a new job folder and the line to print last, choosing
 * an ODBC driver name from the installed ones and quoting paths for the platform's prompt.
 * NewJobFiles is the entry point: it asks ChooseNewDriver for a name, which DriverValue wraps, and
 * picks a connection string and two statements per database. It then writes README.txt around
 * paths built by InFolder and quoted by Quoted. Every file's text goes through Text, so line
 * endings follow facts.windows. Nothing touches the disk here.
 */
#include "job/job_new.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "sql/sql_reader.h"

namespace korvelin::job {
namespace {

// Each byte goes through unsigned char so that a byte above 127 never reaches tolower as a
// negative value.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The driver's name as an ODBC Driver value: in braces unless it is one word.
std::string DriverValue(const std::string& name) {
  // A name of letters, digits and '_' alone goes bare; any other, such as "SQLite3 ODBC Driver",
  // is braced.
  const bool word = std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
  // all_of is true for an empty name, hence the emptiness check: an empty name becomes "{}".
  if (word && !name.empty()) return name;
  std::string out = "{";
  for (char c : name) {
    out += c;
    // A '}' inside is doubled so that the block ends only at the final brace: "a}b" becomes
    // "{a}}b}".
    if (c == '}') out += '}';
  }
  return out + "}";
}

// A path as the user types it at the platform's prompt.
std::string Quoted(const std::string& path, bool windows) {
  // On Windows a path is put in double quotes only when it holds a blank or one of the listed
  // characters; no character inside is escaped.
  if (windows) {
    return path.find_first_of(" &()^%!,;=") == std::string::npos ? path : "\"" + path + "\"";
  }
  // Elsewhere a path of letters, digits and / . _ + - stays bare; any other path, or an empty one,
  // goes in single quotes.
  const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("/._+-").find(c) != std::string_view::npos;
  });
  if (plain && !path.empty()) return path;
  std::string out = "'";
  // Each ' closes the quote, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Adds a separator only when the folder does not already end in one, and on Windows a trailing '/'
// counts too. Example: "C:\jobs\a" gives "C:\jobs\a\data.db", "/" gives "/data.db", and an empty
// folder gives "/data.db".
std::string InFolder(const TNewJobFacts& facts, const char* name) {
  const char delim = facts.windows ? '\\' : '/';
  std::string path = facts.folder;
  if (path.empty() || (path.back() != delim && !(facts.windows && path.back() == '/'))) {
    path += delim;
  }
  return path + name;
}

// Each line of `lines` ended as the platform's editors end them.
std::string Text(std::initializer_list<std::string> lines, bool windows) {
  std::string out;
  // The last line gets its ending too, so a one-line file still ends in a line break.
  for (const std::string& line : lines) out += line + (windows ? "\r\n" : "\n");
  return out;
}

}  // namespace

// An unknown name becomes kAnsi through value_or, so it falls to nullopt just as a name for ANSI
// itself does.
std::optional<TNewDriver> NewDriverFromName(std::string_view name) {
  // The names of --dialect, so that one word serves both.
  switch (sql::DialectFromName(name).value_or(sql::TDialect::kAnsi)) {
    case sql::TDialect::kSqlite:
      return TNewDriver::kSqlite;
    case sql::TDialect::kPostgres:
      return TNewDriver::kPostgres;
    case sql::TDialect::kMysql:
      // The MySQL names also give the MariaDB driver.
      return TNewDriver::kMariaDb;
    case sql::TDialect::kSqlServer:
      return TNewDriver::kSqlServer;
    case sql::TDialect::kAnsi:
      break;
  }
  return std::nullopt;
}

// Each pattern is tried against every installed name before the next pattern, so the pattern order
// decides and the list order does not. With "MariaDB ODBC 3.1 ANSI" and "MariaDB Unicode"
// installed, the Unicode one wins. A match is returned as listed, in its own case; no match, or an
// empty list, gives the fallback.
std::string ChooseNewDriver(TNewDriver driver, const std::vector<std::string>& installed,
                            bool windows) {
  // Patterns in order of preference: every word must occur in the name.
  std::vector<std::vector<std::string_view>> wanted;
  std::string fallback;
  switch (driver) {
    case TNewDriver::kSqlite:
      wanted = {{"sqlite3"}};
      fallback = windows ? "SQLite3 ODBC Driver" : "SQLite3";
      break;
    case TNewDriver::kPostgres:
      wanted = {{"postgresql", "unicode"}, {"postgresql"}};
      fallback = windows ? "PostgreSQL Unicode(x64)" : "PostgreSQL Unicode";
      break;
    case TNewDriver::kMariaDb:
      wanted = {{"mariadb", "unicode"}, {"mariadb"}, {"mysql", "unicode"}, {"mysql"}};
      fallback = windows ? "MariaDB ODBC 3.1 Driver" : "MariaDB Unicode";
      break;
    // An empty name; the SQL Server connection string below never uses driver_name.
    case TNewDriver::kSqlServer:
      // The run picks the SQL Server driver itself, from the provider.
      return {};
  }
  for (const auto& words : wanted) {
    for (const std::string& name : installed) {
      // The patterns are lowercase already, so lowering the installed name makes the match
      // case-blind.
      const std::string lower = Lower(name);
      // Every word must occur as a substring, anywhere and in any order.
      if (std::all_of(words.begin(), words.end(),
                      [&](std::string_view w) { return lower.find(w) != std::string::npos; })) {
        return name;
      }
    }
  }
  return fallback;
}

// Files are pushed in a fixed order: cnstring.txt, cmds.txt, README.txt. When the SQLite path
// holds ';', the job comes back with error set and no files.
TNewJob NewJobFiles(TNewDriver driver, const TNewJobFacts& facts) {
  TNewJob job;
  const bool win = facts.windows;
  job.program_name = win ? "korvelin.exe" : "korvelin";
  // For SQL Server this is "{}", which goes unused.
  const std::string driver_name = DriverValue(ChooseNewDriver(driver, facts.drivers, win));

  // The sample's statements leave a row a run in a table of their own, so a
  // user sees in the database that the job ran, and when.
  std::string cnstring, create, insert;
  // False only for SQLite, whose string is complete; it picks the README's edit line and how to
  // view the rows.
  bool placeholders = true;
  switch (driver) {
    case TNewDriver::kSqlite: {
      // The path is used unquoted and raw, so a ';' anywhere in the folder would cut the Database
      // value short.
      const std::string database = InFolder(facts, "data.db");
      // The SQLite driver takes a value up to the next ';', braces or not.
      if (database.find(';') != std::string::npos) {
        job.error = "the SQLite driver cannot open a database whose path holds ';' (" + database +
                    "): choose a folder without one";
        return job;
      }
      cnstring = "Driver=" + driver_name + ";Database=" + database;
      create = "CREATE TABLE IF NOT EXISTS korvelin_runs (ran_at TEXT NOT NULL);";
      insert = "INSERT INTO korvelin_runs VALUES (datetime('now'));";
      placeholders = false;
      break;
    }
    case TNewDriver::kPostgres:
      cnstring = "Driver=" + driver_name +
                 ";Server=<server>;Port=5432;Database=<database>;Uid=<user>;Pwd=<password>";
      create =
          "CREATE TABLE IF NOT EXISTS korvelin_runs (ran_at TIMESTAMPTZ NOT NULL DEFAULT now());";
      insert = "INSERT INTO korvelin_runs DEFAULT VALUES;";
      break;
    case TNewDriver::kMariaDb:
      // The run adds the multi-statement bit itself; written out, the string
      // does the same in the driver's other clients (isql).
      cnstring = "Driver=" + driver_name +
                 ";Server=<server>;Port=3306;Database=<database>;Uid=<user>;Pwd=<password>;"
                 "OPTION=67108864";
      create =
          "CREATE TABLE IF NOT EXISTS korvelin_runs (ran_at TIMESTAMP NOT NULL DEFAULT "
          "CURRENT_TIMESTAMP);";
      insert = "INSERT INTO korvelin_runs () VALUES ();";
      break;
    case TNewDriver::kSqlServer:
      // The provider's string: the run reaches whichever SQL Server driver
      // the machine has (ODBC Driver NN for SQL Server, SQL Server, FreeTDS).
      cnstring =
          "Provider=MSOLEDBSQL;Data Source=<server>;Initial Catalog=<database>;User "
          "ID=<user>;Password=<password>";
      create =
          "IF OBJECT_ID('korvelin_runs') IS NULL CREATE TABLE korvelin_runs (ran_at DATETIME2 NOT "
          "NULL DEFAULT SYSDATETIME());";
      insert = "INSERT INTO korvelin_runs DEFAULT VALUES;";
      break;
  }
  // Only cnstring.txt is owner_only, since the user puts a password into it.
  job.files.push_back({"cnstring.txt", Text({cnstring}, win), true});
  // Each statement is one line ending in ';', which fits the rule in README that a line holding
  // ';' ends a statement.
  job.files.push_back({"cmds.txt", Text({create, insert}, win), false});

  // Quoted for pasting at the prompt, as README and next show it.
  const std::string folder = Quoted(facts.folder, win);
  const std::string program = Quoted(InFolder(facts, job.program_name.c_str()), win);
  // A copy on Windows and a link elsewhere, matching what PlaceProgram does on each platform.
  const std::string what = win ? "a copy of " + facts.program + " (copy it again after an upgrade)"
                               : "a link to " + facts.program;
  const std::string edit =
      placeholders
          ? "Replace <server>, <database>, <user> and <password> in cnstring.txt with your own."
          : "The database is data.db in this folder; the first run creates it.";
  // How to see the sample's work: the shell's own client where one is usual.
  const std::string look = placeholders || win
                               ? "with the database's own client: SELECT * FROM korvelin_runs;"
                               : "with sqlite3 " + Quoted(InFolder(facts, "data.db"), false) +
                                     " 'SELECT * FROM korvelin_runs;'";
  // The padding keeps the column: "korvelin.exe" plus two blanks and "korvelin" plus six both take
  // 14 characters, like "  cnstring.txt  " less its indent.
  job.files.push_back(
      {"README.txt",
       Text({"A Korvelin job, made by korvelin-job new. Start it by its full path, from",
             "any folder (cron, a scheduled task):",
             "",
             "  " + program,
             "",
             "  " + job.program_name + std::string(win ? "  " : "      ") + what,
             "  cnstring.txt  the connection string, first line only (it may hold a",
             std::string("                password") +
                 (win ? ")" : ": only its owner may read the file)"),
             "  cmds.txt      the statements, run one after the other",
             "  Korvelin.log  written anew by each run",
             "",
             edit,
             "",
             "The sample cmds.txt adds a row to the table korvelin_runs at each run; see",
             "them " + look,
             "Then write your own statements into cmds.txt.",
             "",
             "cmds.txt is not an SQL script as a database's own client reads one:",
             "- A line that holds a ';' anywhere ends a statement, also a ';' inside a",
             "  string or a comment. Text after the last such line is not run.",
             "- The lines of a statement are joined with nothing between them: end a",
             "  line with a blank or start the next with one. A '--' comment swallows",
             "  the rest of its statement: write /* */ comments, never '--' lines.",
             "- Outside quotes ':name' is a parameter, sent as NULL; write '::' for a",
             "  single ':' (10::30, '5'::::int).",
             "",
             "Check the job before it runs (these traps and more; --connect also",
             "connects), and read its last run after it ran (exit code 0: complete",
             "and clean, 1: statements failed, 2: incomplete):",
             "",
             "  korvelin-job check " + folder,
             "  korvelin-job log " + folder},
            win),
       false});
  // The README path is quoted like the folder, so both parts of the hint can be pasted as shown.
  job.next = "next: read " + Quoted(InFolder(facts, "README.txt"), win) +
             ", then korvelin-job check " + folder;
  return job;
}

}  // namespace korvelin::job
