/*
 * Turns Windows error numbers into a portable kind that keeps the number, and numbers into
 * readable text. The two functions share no state: a code kept as std::int32_t by WindowsError
 * regains its DWORD bits through the cast in ErrorText.
 */
#include "platform/win32/WinError.h"

#include <winsock2.h>

namespace Tavrin::plat {

SysError WindowsError(DWORD code) {
  ErrorKind kind;
  switch (code) {
    case 0:
      kind = ErrorKind::kNone;
      break;
    case ERROR_IO_PENDING:
      kind = ErrorKind::kPending;
      break;
    case ERROR_CONNECTION_REFUSED:
    case WSAECONNREFUSED:
      kind = ErrorKind::kRefused;
      break;
    case WSAEADDRINUSE:
      kind = ErrorKind::kAddressInUse;
      break;
    case ERROR_OPERATION_ABORTED:
    case ERROR_NETNAME_DELETED:
    case ERROR_INVALID_HANDLE:
    case WSAENOTSOCK:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENOTCONN:
    case WSAESHUTDOWN:
      kind = ErrorKind::kClosed;
      break;
    default:
      kind = ErrorKind::kOther;
      break;
  }
  return SysError{kind, static_cast<std::int32_t>(code)};
}

std::string ErrorText(std::int32_t code) {
  char text[512] = {};
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  std::string words(text, length);
  // System messages usually end in a full stop and a line break; trimming lets callers put the
  // text inside their own sentence.
  while (!words.empty() && (words.back() == '\r' || words.back() == '\n' || words.back() == '.' ||
                            words.back() == ' ')) {
    words.pop_back();
  }
  // FormatMessageA returns 0 when it fails, for instance for an unknown number, so 5000000 would
  // give "error 5000000".
  if (words.empty()) return "error " + std::to_string(code);
  return words;
}

}  // namespace Tavrin::plat
