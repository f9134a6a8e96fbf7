// What `korvelin-job new` writes into a new job folder, as text: a
// cnstring.txt for the chosen database, a cmds.txt with one statement that
// runs as it stands, and a README.txt that names the traps of cmds.txt and
// how to check the job. Pure: the caller hands in the folder's full path,
// the installed program and the drivers the driver manager lists, and
// writes the files itself (job/job_new_files.h).
//
// What a caller may rely on:
// - cnstring.txt names a driver the driver manager lists where one of the
//   database's is installed, and the usual name on the platform otherwise;
//   SQLite gets the full path of data.db in the job folder, a server gets
//   <server>, <database>, <user> and <password> for the user to replace
//   (every other part as the run reads it, so `korvelin-job check` finds
//   nothing else in it).
// - cmds.txt holds two statements, each on one line, with no comment and no
//   template marker: a run of the new job runs them (they make the table
//   korvelin_runs where it is missing and add a row with the run's time).
// - `next` names the next steps with each path quoted as the platform's
//   prompt needs it.
// - The texts end their lines with CR LF for Windows, LF otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelin::job {

enum class TNewDriver { kSqlite, kPostgres, kMariaDb, kSqlServer };

// "sqlite", "postgres", "mariadb" or "sqlserver", or another name that
// --dialect takes for the same database (mysql, postgresql, mssql, ...; any
// case); nullopt for another name.
std::optional<TNewDriver> NewDriverFromName(std::string_view name);

// The names, for messages.
inline constexpr std::string_view kNewDriverNames =
    "sqlite, postgres, mariadb (or mysql), sqlserver";

struct TNewJobFacts {
  // The job folder's full path, in the program's text (for the files' text).
  std::string folder;
  bool windows = false;  // '\\' paths, CR LF, korvelin.exe copied in
  // The installed program that the job's link leads to (Windows: its copy's source).
  std::string program;
  // The drivers the driver manager lists; empty when it could not be asked.
  std::vector<std::string> drivers;
};

struct TNewFile {
  std::string name;  // in the job folder
  std::string bytes;
  bool owner_only = false;  // readable by its owner alone (it may hold a password)
};

struct TNewJob {
  std::string error;            // not empty: no job can be made, and why
  std::string program_name;     // the link (or copy) in the job folder
  std::vector<TNewFile> files;  // cnstring.txt, cmds.txt, README.txt
  std::string next;             // the line to print last: what to do next
};

TNewJob NewJobFiles(TNewDriver driver, const TNewJobFacts& facts);

// The driver for `driver` among `installed`, compared without regard to
// case (Unicode before ANSI variants); the platform's usual name when none
// of them is the database's.
std::string ChooseNewDriver(TNewDriver driver, const std::vector<std::string>& installed,
                            bool windows);

}  // namespace korvelin::job
