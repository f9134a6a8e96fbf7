#include "db/ado_command.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "db/connection_string.h"
#include "db/odbc.h"
#include "db/param_markers.h"
#include "db/provider_map.h"
#include "db/watchdog.h"
#include "platform/errors.h"

namespace korvelin {
namespace {

constexpr SQLULEN kLoginTimeoutSeconds = 15;
// Time beyond the login timeout before a connect that the driver does not
// end is given up.
constexpr SQLULEN kLoginGraceSeconds = 2;
// Extra time given to a driver that enforces the timeout itself before the
// watchdog cancels on its behalf.
constexpr int kDriverTimeoutGraceSeconds = 5;
// ODBC numbers parameters with a signed 16-bit count.
constexpr size_t kMaxParameters = 32767;
constexpr std::int32_t kProviderNotFound = static_cast<std::int32_t>(0x800A0E7Au);
constexpr std::int32_t kTimeoutExpired = static_cast<std::int32_t>(0x80040E31u);

// One call of SQLDriverConnect on a thread of its own. Some drivers do not
// bound every step of connecting by the login timeout (MariaDB's waits for a
// silent server's greeting for ever); the run gives such an attempt up and
// goes on, and the attempt cleans up after itself should it ever return.
// A limit of 0 waits for as long as the driver takes.
struct TConnectAttempt {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  SQLRETURN rc = SQL_ERROR;
  odbc::THandle dbc;
  std::string connection_string;
};

// Attempts that were given up on, and the environments they belong to; kept
// (reachable) until the process ends.
struct TAbandoned {
  std::mutex mutex;
  std::vector<std::shared_ptr<TConnectAttempt>> attempts;
  std::vector<odbc::THandle> environments;
};
TAbandoned& Abandoned() {
  static TAbandoned* abandoned = new TAbandoned;  // never freed: threads may still use it
  return *abandoned;
}

// An environment with connections still being attempted cannot be freed yet.
void KeepWhileAttemptsRun(odbc::THandle& env) {
  TAbandoned& a = Abandoned();
  std::lock_guard lock(a.mutex);
  for (const auto& attempt : a.attempts) {
    std::lock_guard attempt_lock(attempt->mutex);
    if (!attempt->done) {
      a.environments.push_back(std::move(env));
      return;
    }
  }
}

SQLRETURN ConnectWithin(odbc::THandle& connection, std::string odbc_string,
                        std::chrono::seconds limit, bool& gave_up) {
  auto attempt = std::make_shared<TConnectAttempt>();
  attempt->dbc = std::move(connection);
  attempt->connection_string = std::move(odbc_string);
  auto connect = [](TConnectAttempt& a) {
    SQLRETURN rc = odbc::DriverConnect(a.dbc.get(), a.connection_string);
    std::memset(a.connection_string.data(), 0, a.connection_string.size());
    return rc;
  };
  std::thread worker;
  try {
    worker = std::thread([attempt, connect] {
      SQLRETURN rc = connect(*attempt);
      std::lock_guard lock(attempt->mutex);
      attempt->rc = rc;
      attempt->done = true;
      if (attempt->abandoned) {
        if (SQL_SUCCEEDED(rc)) odbc::DriverManager().Disconnect(attempt->dbc.get());
        attempt->dbc.Reset();
      }
      attempt->finished.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to be had (the process is at its limit): connect on this
    // one, for as long as the driver's own login timeout lets it.
    SQLRETURN rc = connect(*attempt);
    connection = std::move(attempt->dbc);
    return rc;
  }
  std::unique_lock lock(attempt->mutex);
  auto done = [&] { return attempt->done; };
  if (limit.count() == 0) attempt->finished.wait(lock, done);  // no limit asked for
  if (!attempt->finished.wait_for(lock, limit, done)) {
    attempt->abandoned = true;
    lock.unlock();
    worker.detach();
    TAbandoned& a = Abandoned();
    std::lock_guard list_lock(a.mutex);
    a.attempts.push_back(attempt);
    gave_up = true;
    return SQL_ERROR;
  }
  lock.unlock();
  worker.join();
  connection = std::move(attempt->dbc);
  return attempt->rc;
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

  std::string connection_string;
  std::string command_text;
  bool has_text = false;
  // The text the driver gets, when it differs from command_text.
  std::string rewritten;
  bool use_rewritten = false;
  std::vector<TParameter> parameters;
  bool parameters_bound = false;

  bool param_check = true;
  int command_timeout = 30;
  int applied_timeout = -1;
  bool driver_keeps_timeout = false;
  TWatchdog watchdog;  // last: stopped before the handles go

  ~TImpl() {
    Disconnect();
    KeepWhileAttemptsRun(env);
  }

  const std::string& Sql() const { return use_rewritten ? rewritten : command_text; }

  void Disconnect() {
    stmt.Reset();
    parameters_bound = false;
    if (connected) dm.Disconnect(dbc.get());
    connected = false;
    dbc.Reset();
    applied_timeout = -1;
  }

  void Connect() {
    constexpr std::string_view kNoProvider =
        "Provider cannot be found. It may not be properly installed";
    SQLULEN login_timeout = kLoginTimeoutSeconds;
    std::optional<std::string> odbc_string = OdbcConnectionString(connection_string);
    if (!odbc_string && NamesSqlServerProvider(connection_string)) {
      TSqlServerConnection mapped =
          MapSqlServerConnection(connection_string, odbc::DriverNames(env.get()));
      if (mapped.status == TSqlServerConnection::kNoDriver) {
        throw EOleException(std::string(kNoProvider) + " (no SQL Server ODBC driver: looked for " +
                                std::string(kSqlServerDriversLookedFor) + ")",
                            kProviderNotFound);
      }
      if (mapped.status == TSqlServerConnection::kInvalid) {
        throw EOleException(mapped.error, static_cast<std::int32_t>(0x80004005u));
      }
      odbc_string = std::move(mapped.odbc);
      login_timeout = mapped.login_timeout.value_or(login_timeout);
    }
    if (!odbc_string) throw EOleException(std::string(kNoProvider), kProviderNotFound);

    odbc::THandle connection(SQL_HANDLE_DBC, env.get());
    if (!connection) odbc::Raise(SQL_HANDLE_ENV, env.get());
    dm.SetConnectAttr(connection.get(), SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(login_timeout), 0);
    dm.SetConnectAttr(connection.get(), SQL_ATTR_AUTOCOMMIT,
                      reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    bool gave_up = false;
    SQLRETURN rc = ConnectWithin(
        connection, std::move(*odbc_string),
        std::chrono::seconds(login_timeout ? login_timeout + kLoginGraceSeconds : 0), gave_up);
    if (gave_up) throw EOleException("Login timeout expired", kTimeoutExpired, "HYT00");
    odbc::Check(rc, connection);

    odbc::THandle statement(SQL_HANDLE_STMT, connection.get());
    if (!statement) {
      try {
        odbc::Raise(SQL_HANDLE_DBC, connection.get());
      } catch (...) {
        dm.Disconnect(connection.get());
        throw;
      }
    }
    dbc = std::move(connection);
    stmt = std::move(statement);
    connected = true;
  }

  // Sets the query timeout on the statement and finds out whether the driver
  // keeps it; where it does not, the watchdog alone enforces it.
  void ApplyTimeout() {
    if (applied_timeout == command_timeout) return;
    applied_timeout = command_timeout;
    driver_keeps_timeout = false;
    SQLRETURN rc =
        dm.SetStmtAttr(stmt.get(), SQL_ATTR_QUERY_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(command_timeout)), 0);
    if (rc != SQL_SUCCESS) return;
    SQLULEN kept = 0;
    if (SQL_SUCCEEDED(dm.GetStmtAttr(stmt.get(), SQL_ATTR_QUERY_TIMEOUT, &kept, 0, nullptr))) {
      driver_keeps_timeout = kept == static_cast<SQLULEN>(command_timeout);
    }
  }

  void Describe() {
    if (parameters.empty() || parameters.size() > kMaxParameters || connection_string.empty()) {
      return;
    }
    try {
      if (!connected) Connect();
    } catch (const std::exception&) {
      return;  // shows up again at execution
    }
    const std::string& sql = Sql();
    if (sql.size() > INT_MAX) return;
    dm.FreeStmt(stmt.get(), SQL_CLOSE);
    if (!SQL_SUCCEEDED(odbc::Prepare(stmt.get(), sql))) {
      return;
    }
    SQLSMALLINT count = 0;
    if (!SQL_SUCCEEDED(dm.NumParams(stmt.get(), &count)) ||
        count != static_cast<SQLSMALLINT>(parameters.size())) {
      return;
    }
    for (size_t i = 0; i < parameters.size(); ++i) {
      SQLSMALLINT type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (SQL_SUCCEEDED(dm.DescribeParam(stmt.get(), static_cast<SQLUSMALLINT>(i + 1), &type, &size,
                                         &digits, &nullable))) {
        parameters[i].type = type;
        parameters[i].size = size > 0 ? size : 1;
        parameters[i].digits = digits;
      }
    }
  }

  void RunAndDrain() {
    const std::string& sql = Sql();
    if (sql.size() > INT_MAX) {
      throw EOleException("Statement text is too long", static_cast<std::int32_t>(0x80004005u));
    }
    SQLRETURN rc = odbc::ExecDirect(stmt.get(), sql);
    odbc::Check(rc, stmt);
    // Every part of a multi-statement text runs, and an error of any part is
    // the statement's error; results are skipped unread.
    while (SQL_SUCCEEDED(rc = dm.MoreResults(stmt.get()))) {
    }
    odbc::Check(rc, stmt);
  }

  void Execute() {
    if (connection_string.empty()) throw EDatabaseError("Missing Connection or ConnectionString");
    if (!connected) Connect();
    if (!has_text || command_text.empty()) throw EDatabaseError("Missing CommandText property");

    // Statement handles are closed after every execution; only bound
    // parameters are left over from the one before.
    if (parameters_bound) dm.FreeStmt(stmt.get(), SQL_RESET_PARAMS);
    parameters_bound = false;
    if (parameters.size() > kMaxParameters) {
      throw EOleException("Too many parameters: " + std::to_string(parameters.size()),
                          static_cast<std::int32_t>(0x80004005u));
    }
    for (size_t i = 0; i < parameters.size(); ++i) {
      TParameter& p = parameters[i];
      p.indicator = SQL_NULL_DATA;
      odbc::Check(dm.BindParameter(stmt.get(), static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT,
                                   SQL_C_CHAR, p.type, p.size, p.digits, nullptr, 0, &p.indicator),
                  stmt);
      parameters_bound = true;
    }
    ApplyTimeout();

    if (command_timeout > 0) {
      int seconds = command_timeout + (driver_keeps_timeout ? kDriverTimeoutGraceSeconds : 0);
      SQLHSTMT running = stmt.get();
      // Without a timer thread the statement runs all the same, bounded by
      // the driver's own timeout where it keeps one.
      watchdog.Arm(std::chrono::seconds(seconds), [api = &dm, running] { api->Cancel(running); });
    }
    std::exception_ptr failure;
    try {
      RunAndDrain();
    } catch (...) {
      failure = std::current_exception();
    }
    bool cancelled = command_timeout > 0 && watchdog.Disarm();
    dm.FreeStmt(stmt.get(), SQL_CLOSE);
    // A cancelled statement failed even where the database let the
    // interrupted statement end quietly (MariaDB's SLEEP returns 1).
    if (cancelled) throw EOleException("Query timeout expired", kTimeoutExpired, "HYT00");
    if (failure) std::rethrow_exception(failure);
  }
};

TADOCommand::TADOCommand(TComponent* owner) : TComponent(owner), impl_(new TImpl) {
  impl_->env = odbc::THandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
  if (!impl_->env ||
      !SQL_SUCCEEDED(impl_->dm.SetEnvAttr(impl_->env.get(), SQL_ATTR_ODBC_VERSION,
                                          reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    throw Exception(
        "Error creating object.  Please verify that the ODBC driver manager has been properly "
        "installed");
  }
}

TADOCommand::~TADOCommand() = default;

const std::string& TADOCommand::ConnectionString() const {
  return impl_->connection_string;
}

void TADOCommand::SetConnectionString(std::string_view value) {
  if (value == impl_->connection_string) return;
  impl_->Disconnect();
  impl_->connection_string.assign(value);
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
int TADOCommand::ParameterCount() const {
  return static_cast<int>(impl_->parameters.size());
}

void TADOCommand::Execute() {
  impl_->Execute();
}

}  // namespace korvelin
