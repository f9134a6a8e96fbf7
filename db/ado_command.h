// TADOCommand: runs SQL command texts on one database session, in the manner
// of an ADO command, over ODBC.
//
// What a caller may rely on:
// - SetConnectionString stores the string; a different string drops the
//   connection held for the old one. Nothing connects yet.
// - SetCommandText rewrites named markers (":name") into "?" while
//   ParamCheck is on; each becomes an input parameter whose value is NULL.
//   With markers and a connection string, it connects and asks the database
//   to describe the parameters; every failure of that step is ignored.
// - Execute connects if needed (login timeout 15 s, autocommit on), runs the
//   text directly, and drains every result unread. A string that names a SQL
//   Server provider (SQLOLEDB, SQLNCLI, MSOLEDBSQL) reaches the installed SQL
//   Server ODBC driver, its Connect Timeout being the login timeout
//   (db/provider_map.h); any other provider but MSDASQL is "Provider cannot
//   be found". It raises EDatabaseError
//   for "Missing Connection or ConnectionString" and "Missing CommandText
//   property", EOleException for what the database or driver reports.
//   The connection string's Command Timeout (db/session_options.h), when
//   given, stands for CommandTimeout and never reaches the driver; a value
//   it cannot read fails every statement. The MariaDB, MySQL and psqlODBC
//   drivers get the options that db/session_options.h names.
//   A statement that runs longer than CommandTimeout seconds is cancelled
//   ("Query timeout expired"), whatever the session's own settings say;
//   describing its parameters counts towards that time. A driver call that
//   has not returned 5 seconds after its cancel, or whose cancel has not
//   (a frozen server), is given up with its connection, and the next
//   statement connects anew. On PostgreSQL, COPY
//   FROM STDIN and COPY TO STDOUT fail at once: ODBC cannot carry their rows.
// - A statement connects at most once: when connecting for its describe
//   step fails, its execution reports that failure.
// - A login that the server refuses (db/odbc.h, LoginRefused) is tried once
//   per connection string: every later Execute fails at once with the same
//   message and a note that the statement was not sent. Any other failure
//   to connect is tried again by the next statement.
// - The connection stays open until the command is freed.
// The text given here is in the program's own character set; the driver
// manager layer converts it for the drivers.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/component.h"
#include "platform/errors.h"

namespace korvelin {

enum class TCommandType { cmdText };
using enum TCommandType;

class TADOCommand : public TComponent {
 public:
  // Raises Exception ("Error creating object. ...") when the ODBC driver
  // manager cannot be loaded or its environment cannot be allocated.
  explicit TADOCommand(TComponent* owner);
  ~TADOCommand() override;

  const std::string& ConnectionString() const;
  void SetConnectionString(std::string_view value);
  const std::string& CommandText() const;
  // Takes the text by value: a caller done with its copy may move it in.
  void SetCommandText(std::string value);

  bool ParamCheck() const;
  void SetParamCheck(bool value);
  int CommandTimeout() const;  // seconds; 0 waits forever
  void SetCommandTimeout(int seconds);
  TCommandType CommandType() const { return cmdText; }
  bool Prepared() const { return false; }
  int ParameterCount() const;

  void Execute();

  // What the last Execute found, for a caller that wants to know what a
  // statement did (the run does not ask). With CountRows off, the default,
  // results are skipped unread and the counts stay empty. With it on, each
  // result's rows are fetched one by one and none is held, within the
  // statement's time; where a part of the text returns no rows, the count
  // of rows the driver says it affected is read.
  struct TRowCounts {
    bool result_set = false;  // some part returned rows
    long long fetched = 0;    // the rows of every part that returned rows
    long long affected = -1;  // summed over the other parts; -1 where no driver said
  };
  bool CountRows() const;
  void SetCountRows(bool value);
  const TRowCounts& RowCounts() const;

  // Runs step(i) for each i below `count`, in order, on the session's own
  // thread, so that the steps' driver calls are made where they are, with
  // no hand-over between threads, and watched from the caller's thread with
  // the deadlines that Execute keeps. When one of them is given up, the
  // step it was made in goes no further: given_up(i, error) runs in its
  // place, with the error that Execute would have raised, on the next
  // session's thread, and the steps after it follow there. An exception
  // that a step lets out ends the steps and is raised again here.
  void RunEach(size_t count, const std::function<void(size_t)>& step,
               const std::function<void(size_t, const Exception&)>& given_up);

  // From any thread, once: ends the command's use of the database for a
  // program that is being stopped. The driver call under way is cancelled
  // now, and given up, connection and all, when it has not returned 3
  // seconds later; an Execute that comes after fails at once with
  // "Operation cancelled" and sends nothing. Freeing the command still
  // closes the connection (an open transaction is rolled back by the
  // server), within the usual 5 seconds.
  void Stop();

  // True once a driver call was given up (it had not returned long after
  // its cancel): it still runs on a thread of its own, and the process
  // should end without the clean-up that call might trip over.
  static bool CallsLeftRunning();

 private:
  struct TImpl;
  // Goes on with a new session when the current one's call was given up.
  void RenewIfGivenUp();
  // Keeps a session whose call was given up until the process ends.
  static void Keep(std::unique_ptr<TImpl> session);
  std::unique_ptr<TImpl> impl_;
  // Held by Stop, which another thread calls, and wherever impl_ is
  // replaced.
  std::unique_ptr<std::mutex> stop_mutex_;
  std::atomic<bool> stopped_{false};
};

}  // namespace korvelin
