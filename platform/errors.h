// Error classes of the run. Every error carries the name of its class and a
// message, so that the failure report can say which kind of failure ended the
// run. The position of the code that raised it is taken when it is built, for
// the same report.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace korvelin {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message);
  ~Exception() override = default;

  virtual const char* ClassName() const { return "Exception"; }
  const std::string& Message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // Address of the code that constructed the error (the raise site).
  const void* RaiseAddress() const { return raise_address_; }

 protected:
  // For the derived classes, whose own constructors take the raise address.
  Exception(std::string message, const void* raise_address);

 private:
  std::string message_;
  const void* raise_address_;
};

// An input file could not be opened, read or closed. The code follows the
// classic run-time error numbers: 2 file not found, 3 invalid filename (missing
// folder), 4 too many open files, 5 access denied, 100 read beyond end of
// file, 101 disk full; any other code is this platform's errno.
class EInOutError : public Exception {
 public:
  explicit EInOutError(int error_code);
  // For a platform error number that has no code of its own: the message is
  // "I/O error <n>" even where n is also one of the codes above.
  static EInOutError FromPlatformError(int platform_error);
  // An input that is a device (a terminal, /dev/zero, a disk) rather than a
  // file or a pipe: it could be read for ever, so it is refused before the
  // first read. The code is the platform's error number given.
  static EInOutError DeviceInput(int platform_error);
  const char* ClassName() const override { return "EInOutError"; }
  int ErrorCode() const { return error_code_; }
  // The file the failure was met on, "" when not known. The message leaves
  // it out, as the classic report does; the run names it on a line of its own.
  const std::string& Path() const { return path_; }
  void SetPath(std::string path) { path_ = std::move(path); }

  static std::string MessageForCode(int error_code);

 private:
  EInOutError(int error_code, std::string message, const void* raise_address);
  int error_code_;
  std::string path_;
};

// A check of the database command itself failed (no connection string, no
// statement text).
class EDatabaseError : public Exception {
 public:
  explicit EDatabaseError(std::string message);
  const char* ClassName() const override { return "EDatabaseError"; }
};

// The database, its driver or the driver manager reported a failure.
class EOleException : public Exception {
 public:
  EOleException(std::string message, std::int32_t error_code, std::string sql_state = {});
  const char* ClassName() const override { return "EOleException"; }
  std::int32_t ErrorCode() const { return error_code_; }
  const std::string& SqlState() const { return sql_state_; }

 private:
  std::int32_t error_code_;
  std::string sql_state_;
};

}  // namespace korvelin
