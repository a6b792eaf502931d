/*
 * Sorts errno values into portable kinds and renders them as text. The switch chooses only the
 * kind; the number itself goes into the result unchanged.
 */
#include "platform/posix/PosixError.h"

#include <errno.h>

#include <cstring>

namespace Tavrin::plat {

SysError PosixError(int error_number) {
  ErrorKind kind;
  switch (error_number) {
    case 0:
      kind = ErrorKind::kNone;
      break;
    case EINPROGRESS:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have one value, as on Linux, a second case label for it would not compile.
    case EWOULDBLOCK:
#endif
      kind = ErrorKind::kPending;
      break;
    case ECONNREFUSED:
      kind = ErrorKind::kRefused;
      break;
    case EADDRINUSE:
      kind = ErrorKind::kAddressInUse;
      break;
    case EBADF:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ESHUTDOWN:
    case ECANCELED:
      kind = ErrorKind::kClosed;
      break;
    default:
      kind = ErrorKind::kOther;
      break;
  }
  return SysError{kind, error_number};
}

std::string ErrorText(std::int32_t code) {
  char text[256] = {};
  // The GNU form returns the text, which need not be in `text`.
  const char* words = strerror_r(code, text, sizeof text);
  // A null or empty text falls back to the number, so code 5 would give "error 5".
  if (words == nullptr || *words == '\0') return "error " + std::to_string(code);
  return words;
}

}  // namespace Tavrin::plat
