#include "db/ado_command.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "db/call_thread.h"
#include "db/connection_string.h"
#include "db/odbc.h"
#include "db/param_markers.h"
#include "db/provider_map.h"
#include "db/session_options.h"
#include "platform/errors.h"
#include "sql/pg_copy_start.h"

namespace korvelin {
namespace {

using TClock = TCallThread::TClock;

constexpr SQLULEN kLoginTimeoutSeconds = 15;
// Time beyond the login timeout before a connect that the driver does not
// end is given up.
constexpr SQLULEN kLoginGraceSeconds = 2;
// The driver's own query timeout stands this far behind the program's, so
// that the program cancels first and every driver's timeout reads alike. It
// still ends what the driver cannot cancel (psqlODBC's describe step on a
// locked table), and bounds a statement where no thread can be had.
constexpr int kDriverTimeoutGraceSeconds = 2;
// Time a cancelled call is given to return before its session is given up.
constexpr auto kCancelGrace = std::chrono::seconds(5);
// The same when the program is being stopped: it has a few seconds in all.
constexpr auto kStopGrace = std::chrono::seconds(3);
// ODBC numbers parameters with a signed 16-bit count.
constexpr size_t kMaxParameters = 32767;
constexpr std::int32_t kFail = static_cast<std::int32_t>(0x80004005u);
constexpr std::int32_t kProviderNotFound = static_cast<std::int32_t>(0x800A0E7Au);
constexpr std::int32_t kTimeoutExpired = static_cast<std::int32_t>(0x80040E31u);

EOleException QueryTimeout() {
  return EOleException("Query timeout expired", kTimeoutExpired, "HYT00");
}

constexpr std::int32_t kCancelled = static_cast<std::int32_t>(0x80040E4Eu);
EOleException Cancelled() {
  return EOleException("Operation cancelled", kCancelled, "HY008");
}

}  // namespace

struct TADOCommand::TImpl {
  struct TParameter {
    SQLSMALLINT type = SQL_VARCHAR;
    SQLULEN size = 1;
    SQLSMALLINT digits = 0;
    SQLLEN indicator = SQL_NULL_DATA;
  };

  // First: loads the driver manager, or raises before anything else exists.
  const odbc::TDriverManager& dm = odbc::DriverManager();
  odbc::THandle env;
  odbc::THandle dbc;
  odbc::THandle stmt;
  bool connected = false;
  bool postgres = false;

  std::string connection_string;
  // What the program reads from the string itself, and the string without it.
  TRunOptions options;
  std::string command_text;
  bool has_text = false;
  // The text the driver gets, when it differs from command_text.
  std::string rewritten;
  bool use_rewritten = false;
  std::vector<TParameter> parameters;
  bool parameters_bound = false;

  bool param_check = true;
  bool count_rows = false;
  // Set by Stop from another thread: nothing more is sent.
  std::atomic<bool> stopped{false};
  // The server refused this connection string's login: it is not tried
  // again (a second attempt would only count against the account).
  std::optional<EOleException> refused_login;
  TRowCounts counts;
  int command_timeout = 30;
  int applied_timeout = -1;

  // The current statement's: when its time is up, and a failure of its
  // describe step that its execution reports instead of trying again.
  std::optional<TClock::time_point> deadline;
  std::exception_ptr pending_failure;

  // What the describe step hands back: members, not locals, since a call
  // that is given up may still write them.
  std::vector<TParameter> described;
  bool described_all = false;

  // What the call under way is, for the error of a watched call that is
  // given up: written before each call, read once it is given up.
  enum class TCalling { kConnect, kStatement, kClose } calling = TCalling::kStatement;

  // Last: a call it still runs uses everything above. Every driver call of
  // the session runs on it (some drivers leave a lock held by the thread
  // that made a failing call). Once a call is given up, this whole object is
  // kept, never freed, and the command goes on with a new one.
  TCallThread calls;

  TImpl() : env(SQL_HANDLE_ENV, SQL_NULL_HANDLE) {
    if (!env || !SQL_SUCCEEDED(dm.SetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION,
                                             reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
      throw Exception(
          "Error creating object.  Please verify that the ODBC driver manager has been properly "
          "installed");
    }
  }

  // Close() first, where the session's thread may hold the connection.
  ~TImpl() { Disconnect(); }

  const std::string& Sql() const { return use_rewritten ? rewritten : command_text; }

  void Disconnect() {
    stmt.Reset();
    parameters_bound = false;
    if (connected) dm.Disconnect(dbc.get());
    connected = false;
    postgres = false;
    dbc.Reset();
    applied_timeout = -1;
  }

  // Disconnects on the session's thread, giving a server that does not
  // answer some seconds; false when the call was given up.
  bool Close() {
    if (calls.GivenUp()) return false;
    if (!dbc) return true;
    calling = TCalling::kClose;
    try {
      calls.Run([this] { Disconnect(); }, std::nullopt, nullptr,
                TClock::now() + (stopped ? kStopGrace : kCancelGrace));
    } catch (...) {
    }
    return !calls.GivenUp();
  }

  void Connect() {
    if (stopped) throw Cancelled();
    constexpr std::string_view kNoProvider =
        "Provider cannot be found. It may not be properly installed";
    if (!options.error.empty()) throw EOleException(options.error, kFail);
    SQLULEN login_timeout = kLoginTimeoutSeconds;
    const std::string& cs = options.rest;
    std::optional<std::string> odbc_string = OdbcConnectionString(cs);
    if (odbc_string) odbc_string = WithDriverOptions(*odbc_string);
    // FreeTDS reads the narrow call's login fields as Latin-1, whatever
    // charset it is given; the wide call carries them exactly.
    bool wide = odbc_string && NamesFreeTdsDriver(*odbc_string);
    if (!odbc_string && NamesSqlServerProvider(cs)) {
      TSqlServerConnection mapped = MapSqlServerConnection(cs, odbc::DriverNames(env.get()));
      if (mapped.status == TSqlServerConnection::kNoDriver) {
        throw EOleException(std::string(kNoProvider) + " (no SQL Server ODBC driver: looked for " +
                                std::string(kSqlServerDriversLookedFor) + ")",
                            kProviderNotFound);
      }
      if (mapped.status == TSqlServerConnection::kInvalid) throw EOleException(mapped.error, kFail);
      odbc_string = std::move(mapped.odbc);
      login_timeout = mapped.login_timeout.value_or(login_timeout);
      wide = true;
    }
    if (!odbc_string) throw EOleException(std::string(kNoProvider), kProviderNotFound);
    if (refused_login) {
      throw EOleException(refused_login->Message() +
                              " (not sent: the server refused this login at an earlier "
                              "statement, and it is not tried again)",
                          refused_login->ErrorCode(), refused_login->SqlState());
    }

    // Some drivers do not bound every step of connecting by the login
    // timeout (MariaDB's waits for a silent server's greeting for ever):
    // such an attempt is given up. A timeout of 0 waits as long as the
    // driver does.
    std::optional<TClock::time_point> give_up;
    if (login_timeout) {
      give_up = TClock::now() + std::chrono::seconds(login_timeout + kLoginGraceSeconds);
    }
    calling = TCalling::kConnect;
    TCallThread::TOutcome outcome;
    try {
      outcome = calls.Run(
          [this, text = std::move(*odbc_string), wide, login_timeout]() mutable {
            struct TWipe {
              std::string& text;
              ~TWipe() { std::memset(text.data(), 0, text.size()); }
            } wipe{text};
            OpenSession(text, wide, login_timeout);
          },
          std::nullopt, nullptr, give_up);
    } catch (const EOleException& e) {
      if (odbc::LoginRefused(e.SqlState(), e.ErrorCode(), e.Message())) refused_login = e;
      throw;
    }
    if (outcome == TCallThread::TOutcome::kGivenUp) throw GivenUpError();
  }

  // On the session's thread.
  void OpenSession(const std::string& odbc_string, bool wide, SQLULEN login_timeout) {
    odbc::THandle connection(SQL_HANDLE_DBC, env.get());
    if (!connection) odbc::Raise(SQL_HANDLE_ENV, env.get());
    dm.SetConnectAttr(connection.get(), SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(login_timeout), 0);
    dm.SetConnectAttr(connection.get(), SQL_ATTR_AUTOCOMMIT,
                      reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    // Held by the object from here on, so that a given-up attempt's
    // handle is never freed under it.
    dbc = std::move(connection);
    if (!SQL_SUCCEEDED(odbc::DriverConnect(dbc.get(), odbc_string, wide))) {
      try {
        odbc::Raise(SQL_HANDLE_DBC, dbc.get());
      } catch (...) {
        dbc.Reset();
        throw;
      }
    }
    odbc::THandle statement(SQL_HANDLE_STMT, dbc.get());
    if (!statement) {
      try {
        odbc::Raise(SQL_HANDLE_DBC, dbc.get());
      } catch (...) {
        dm.Disconnect(dbc.get());
        dbc.Reset();
        throw;
      }
    }
    stmt = std::move(statement);
    connected = true;
    postgres = odbc::DbmsName(dbc.get()) == "PostgreSQL";
  }

  // The connection string's Command Timeout, else the command's own.
  int Timeout() const { return options.command_timeout.value_or(command_timeout); }

  // The driver's own query timeout: a backstop behind the program's.
  void ApplyTimeout() {
    const int timeout = Timeout();
    if (applied_timeout == timeout) return;
    applied_timeout = timeout;
    const SQLULEN seconds =
        timeout > 0 ? static_cast<SQLULEN>(timeout) + kDriverTimeoutGraceSeconds : 0;
    dm.SetStmtAttr(stmt.get(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
  }

  // The statement's time starts once it is connected; its describe step and
  // its execution share it.
  void StartClock() {
    if (!deadline && Timeout() > 0) {
      deadline = TClock::now() + std::chrono::seconds(Timeout());
    }
  }

  // Runs a driver call within the statement's time: cancelled when the time
  // is up, and given up, connection and all, when it has not returned some
  // seconds after that. True when it was cancelled.
  bool RunTimed(std::function<void()> call) {
    if (stopped) throw Cancelled();
    std::optional<TClock::time_point> give_up;
    if (deadline) give_up = *deadline + kCancelGrace;
    SQLHSTMT running = stmt.get();
    calling = TCalling::kStatement;
    TCallThread::TOutcome outcome = calls.Run(
        std::move(call), deadline, [api = &dm, running] { api->Cancel(running); }, give_up);
    if (outcome == TCallThread::TOutcome::kGivenUp) throw GivenUpError();
    return outcome == TCallThread::TOutcome::kReturnedAfterCancel;
  }

  // The error that the call under way reports once it is given up.
  EOleException GivenUpError() const {
    const std::string grace = std::to_string(kCancelGrace.count());
    switch (calling) {
      case TCalling::kConnect:
        return EOleException("Login timeout expired", kTimeoutExpired, "HYT00");
      case TCalling::kClose:
        return EOleException("Closing the connection had not ended after " + grace +
                                 " seconds: it is given up, and the next statement opens a new one",
                             kTimeoutExpired, "HYT00");
      case TCalling::kStatement:
        break;
    }
    return EOleException(
        "Query timeout expired, and the driver had not returned " + grace +
            " seconds after the statement was cancelled: its connection is given up, and the "
            "next statement opens a new one",
        kTimeoutExpired, "HYT00");
  }

  void Describe() {
    if (parameters.empty() || parameters.size() > kMaxParameters || connection_string.empty()) {
      return;
    }
    if (!connected) {
      try {
        Connect();
      } catch (...) {
        // Reported by the execution, which does not connect a second time.
        pending_failure = std::current_exception();
        return;
      }
    }
    const std::string& sql = Sql();
    if (sql.size() > INT_MAX) return;
    if (postgres && ClientCopyDirection(sql) != TClientCopy::kNone) return;
    StartClock();
    described = parameters;
    described_all = false;
    try {
      RunTimed([this, &sql] {
        ApplyTimeout();
        dm.FreeStmt(stmt.get(), SQL_CLOSE);
        if (!SQL_SUCCEEDED(odbc::Prepare(stmt.get(), sql))) return;
        SQLSMALLINT count = 0;
        if (!SQL_SUCCEEDED(dm.NumParams(stmt.get(), &count)) ||
            count != static_cast<SQLSMALLINT>(described.size())) {
          return;
        }
        for (size_t i = 0; i < described.size(); ++i) {
          SQLSMALLINT type = 0, digits = 0, nullable = 0;
          SQLULEN size = 0;
          if (SQL_SUCCEEDED(dm.DescribeParam(stmt.get(), static_cast<SQLUSMALLINT>(i + 1), &type,
                                             &size, &digits, &nullable))) {
            described[i].type = type;
            described[i].size = size > 0 ? size : 1;
            described[i].digits = digits;
          }
        }
        described_all = true;
      });
    } catch (...) {
      // Only a call that was given up: the statement's time is spent.
      pending_failure = std::current_exception();
      return;
    }
    if (described_all) parameters = std::move(described);
  }

  void Execute() {
    counts = TRowCounts{};
    if (connection_string.empty()) throw EDatabaseError("Missing Connection or ConnectionString");
    if (pending_failure) std::rethrow_exception(std::exchange(pending_failure, nullptr));
    if (!connected) Connect();
    if (!has_text || command_text.empty()) throw EDatabaseError("Missing CommandText property");
    if (parameters.size() > kMaxParameters) {
      throw EOleException("Too many parameters: " + std::to_string(parameters.size()), kFail);
    }
    const std::string& sql = Sql();
    if (sql.size() > INT_MAX) throw EOleException("Statement text is too long", kFail);
    if (postgres) {
      switch (ClientCopyDirection(sql)) {
        case TClientCopy::kNone:
          break;
        case TClientCopy::kFromStdin:
          throw EOleException(
              "COPY ... FROM STDIN cannot run through ODBC: the driver has no way to send the "
              "rows that follow it. Use INSERT statements, COPY ... FROM a file that the server "
              "reads, or psql's \\copy",
              kFail);
        case TClientCopy::kToStdout:
          throw EOleException(
              "COPY ... TO STDOUT cannot run through ODBC: the driver has no way to receive the "
              "rows. Use COPY ... TO a file that the server writes, a SELECT, or psql's \\copy",
              kFail);
      }
    }
    StartClock();
    // The time went in describing: nothing is sent.
    if (deadline && TClock::now() >= *deadline) throw QueryTimeout();

    // A cancelled statement failed even where the database let the
    // interrupted statement end quietly (MariaDB's SLEEP returns 1).
    if (RunTimed([this, &sql] { BindRunAndDrain(sql); })) {
      throw stopped ? Cancelled() : QueryTimeout();
    }
  }

  // On the session's thread.
  void BindRunAndDrain(const std::string& sql) {
    // Statement handles are closed after every execution; only bound
    // parameters are left over from the one before.
    if (parameters_bound) dm.FreeStmt(stmt.get(), SQL_RESET_PARAMS);
    parameters_bound = false;
    for (size_t i = 0; i < parameters.size(); ++i) {
      TParameter& p = parameters[i];
      p.indicator = SQL_NULL_DATA;
      odbc::Check(dm.BindParameter(stmt.get(), static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT,
                                   SQL_C_CHAR, p.type, p.size, p.digits, nullptr, 0, &p.indicator),
                  stmt);
      parameters_bound = true;
    }
    ApplyTimeout();
    struct TClose {
      TImpl& d;
      ~TClose() { d.dm.FreeStmt(d.stmt.get(), SQL_CLOSE); }
    } close{*this};
    SQLRETURN rc = odbc::ExecDirect(stmt.get(), sql);
    odbc::Check(rc, stmt);
    // Every part of a multi-statement text runs, and an error of any part is
    // the statement's error; results are skipped unread unless counted.
    if (count_rows) CountResult();
    while (SQL_SUCCEEDED(rc = dm.MoreResults(stmt.get()))) {
      if (count_rows) CountResult();
    }
    odbc::Check(rc, stmt);
  }

  // On the session's thread: the rows of the current result, fetched with
  // no column bound, or the count of rows its statement affected.
  void CountResult() {
    SQLSMALLINT columns = 0;
    if (SQL_SUCCEEDED(dm.NumResultCols(stmt.get(), &columns)) && columns > 0) {
      counts.result_set = true;
      SQLRETURN rc;
      while (SQL_SUCCEEDED(rc = dm.Fetch(stmt.get()))) ++counts.fetched;
      odbc::Check(rc, stmt);
      return;
    }
    SQLLEN rows = -1;
    if (SQL_SUCCEEDED(dm.RowCount(stmt.get(), &rows)) && rows >= 0) {
      counts.affected = (counts.affected < 0 ? 0 : counts.affected) + rows;
    }
  }
};

namespace {

// Sessions whose call was given up, kept with everything that call may
// still use until the process ends.
struct TGivenUp {
  std::mutex mutex;
  std::vector<const void*> sessions;
};
TGivenUp& GivenUp() {
  static TGivenUp* given_up = new TGivenUp;  // never freed: their threads may still run
  return *given_up;
}

}  // namespace

TADOCommand::TADOCommand(TComponent* owner)
    : TComponent(owner), impl_(new TImpl), stop_mutex_(std::make_unique<std::mutex>()) {}

TADOCommand::~TADOCommand() {
  if (!impl_->Close()) Keep(std::move(impl_));
}

bool TADOCommand::CallsLeftRunning() {
  TGivenUp& g = GivenUp();
  std::lock_guard lock(g.mutex);
  return !g.sessions.empty();
}

void TADOCommand::Keep(std::unique_ptr<TImpl> session) {
  TGivenUp& g = GivenUp();
  std::lock_guard lock(g.mutex);
  g.sessions.push_back(session.release());
}

void TADOCommand::Stop() {
  std::lock_guard lock(*stop_mutex_);
  stopped_ = true;
  impl_->stopped = true;
  impl_->calls.StopNow(kStopGrace);
}

void TADOCommand::RenewIfGivenUp() {
  if (!impl_->calls.GivenUp()) return;
  std::lock_guard lock(*stop_mutex_);
  auto fresh = std::make_unique<TImpl>();
  if (stopped_) {
    fresh->stopped = true;
    fresh->calls.StopNow(kStopGrace);
  }
  fresh->connection_string = impl_->connection_string;
  fresh->options = impl_->options;
  fresh->param_check = impl_->param_check;
  fresh->count_rows = impl_->count_rows;
  fresh->command_timeout = impl_->command_timeout;
  fresh->refused_login = impl_->refused_login;
  // A describe step that was given up ends its statement all the same.
  fresh->pending_failure = std::exchange(impl_->pending_failure, nullptr);
  Keep(std::exchange(impl_, std::move(fresh)));
}

const std::string& TADOCommand::ConnectionString() const {
  return impl_->connection_string;
}

void TADOCommand::SetConnectionString(std::string_view value) {
  if (value == impl_->connection_string) return;
  impl_->Close();
  RenewIfGivenUp();
  impl_->pending_failure = nullptr;
  impl_->refused_login.reset();
  impl_->connection_string.assign(value);
  impl_->options = ReadRunOptions(value);
}

const std::string& TADOCommand::CommandText() const {
  return impl_->command_text;
}

void TADOCommand::SetCommandText(std::string value) {
  TImpl& d = *impl_;
  d.command_text = std::move(value);
  d.has_text = true;
  d.use_rewritten = false;
  d.rewritten.clear();
  d.rewritten.shrink_to_fit();
  d.deadline.reset();
  d.pending_failure = nullptr;
  int count = 0;
  if (d.param_check && !d.command_text.empty()) {
    TMarkerScan scan = RewriteParamMarkers(d.command_text);
    count = scan.parameters;
    if (scan.text != d.command_text) {
      d.rewritten = std::move(scan.text);
      d.use_rewritten = true;
    }
  }
  d.parameters.assign(static_cast<size_t>(count), TImpl::TParameter{});
  d.Describe();
  RenewIfGivenUp();
}

bool TADOCommand::ParamCheck() const {
  return impl_->param_check;
}
void TADOCommand::SetParamCheck(bool value) {
  impl_->param_check = value;
}
int TADOCommand::CommandTimeout() const {
  return impl_->command_timeout;
}
void TADOCommand::SetCommandTimeout(int seconds) {
  impl_->command_timeout = seconds < 0 ? 0 : seconds;
}
bool TADOCommand::CountRows() const {
  return impl_->count_rows;
}
void TADOCommand::SetCountRows(bool value) {
  impl_->count_rows = value;
}
const TADOCommand::TRowCounts& TADOCommand::RowCounts() const {
  return impl_->counts;
}
int TADOCommand::ParameterCount() const {
  return static_cast<int>(impl_->parameters.size());
}

void TADOCommand::Execute() {
  try {
    impl_->Execute();
  } catch (...) {
    RenewIfGivenUp();
    throw;
  }
}

void TADOCommand::RunEach(size_t count, const std::function<void(size_t)>& step,
                          const std::function<void(size_t, const Exception&)>& given_up) {
  // The step under way: written on the session's thread before each step,
  // read here once its call is given up (the thread is then stopped for
  // good inside that step).
  size_t running = 0;
  std::optional<EOleException> given_up_error;
  while (running < count) {
    const TCallThread::TOutcome outcome = impl_->calls.RunWatched([&] {
      if (given_up_error) given_up(running++, *given_up_error);
      for (; running < count; ++running) step(running);
    });
    if (outcome != TCallThread::TOutcome::kGivenUp) return;
    // What stands in place of the step given up runs on the next session's
    // thread, as the steps after it do.
    given_up_error = impl_->GivenUpError();
    RenewIfGivenUp();
  }
}

}  // namespace korvelin
