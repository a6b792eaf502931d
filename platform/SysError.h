#pragma once

// The result of a platform call: a portable kind that callers decide on, and the operating
// system's own error number, which log lines print in decimal. Value type; thread-safe.

#include <cstdint>
#include <string>

namespace Tavrin::plat {

enum class ErrorKind {
  kNone,          // success
  kPending,       // an overlapped operation was started and completes later
  kRefused,       // the peer refused the connection
  kAddressInUse,  // the local address is taken
  kClosed,        // the socket or handle was closed, or the connection reset or aborted
  kOther,         // anything else; see the number
};

struct [[nodiscard]] SysError {
  ErrorKind kind = ErrorKind::kNone;
  // The system's number: a Windows (Sockets) error code on win32, an errno value on posix;
  // 0 for success.
  std::int32_t code = 0;

  bool ok() const { return kind == ErrorKind::kNone; }
  // Success, or an operation that was started and completes later.
  bool ok_or_pending() const { return kind == ErrorKind::kNone || kind == ErrorKind::kPending; }

  static SysError Ok() { return SysError{}; }
};

// The system's own words for an error number of SysError::code ("Connection refused"), without
// a final full stop or line end; "error N" when the system has none.
std::string ErrorText(std::int32_t code);

}  // namespace Tavrin::plat
