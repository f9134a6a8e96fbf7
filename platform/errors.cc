/*
 * Builds the error objects and records the address of the code that raised each one. Each public
 * constructor and factory is kept out of line and reads its own return address, while the
 * protected constructors take that address as given, so a derived error records its raiser rather
 * than the base constructor.
 */
#include "platform/errors.h"

#include <utility>

namespace korvelin {

// The public constructors are not inlined, so that their return address is
// the code that raises the error.
#define KORVELIN_RAISE_SITE __builtin_extract_return_addr(__builtin_return_address(0))

__attribute__((noinline)) Exception::Exception(std::string message)
    : message_(std::move(message)), raise_address_(KORVELIN_RAISE_SITE) {}

// Not marked noinline: it records the address its caller passes, not its own return address.
Exception::Exception(std::string message, const void* raise_address)
    : message_(std::move(message)), raise_address_(raise_address) {}

__attribute__((noinline)) EDatabaseError::EDatabaseError(std::string message)
    : Exception(std::move(message), KORVELIN_RAISE_SITE) {}

// Any code outside the list gets the generic text, so 32 gives "I/O error 32".
std::string EInOutError::MessageForCode(int error_code) {
  switch (error_code) {
    case 2:
      return "File not found";
    case 3:
      return "Invalid filename";
    case 4:
      return "Too many open files";
    case 5:
      return "File access denied";
    case 100:
      return "Read beyond end of file";
    case 101:
      return "Disk full";
    case 106:
      return "Invalid numeric input";
    default:
      return "I/O error " + std::to_string(error_code);
  }
}

__attribute__((noinline)) EInOutError::EInOutError(int error_code)
    : Exception(MessageForCode(error_code), KORVELIN_RAISE_SITE), error_code_(error_code) {}

EInOutError::EInOutError(int error_code, std::string message, const void* raise_address)
    : Exception(std::move(message), raise_address), error_code_(error_code) {}

// The recorded site is the caller of this factory. The message is always the generic form, so code
// 2 gives "I/O error 2", not "File not found".
__attribute__((noinline)) EInOutError EInOutError::FromPlatformError(int platform_error) {
  return EInOutError(platform_error, "I/O error " + std::to_string(platform_error),
                     KORVELIN_RAISE_SITE);
}

__attribute__((noinline)) EInOutError EInOutError::DeviceInput(int platform_error) {
  return EInOutError(platform_error, "The input is a device, not a file", KORVELIN_RAISE_SITE);
}

__attribute__((noinline))
EOleException::EOleException(std::string message, std::int32_t error_code, std::string sql_state)
    : Exception(std::move(message), KORVELIN_RAISE_SITE),
      error_code_(error_code),
      sql_state_(std::move(sql_state)) {}

}  // namespace korvelin
