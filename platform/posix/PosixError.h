#pragma once

// The posix backend's one mapping from errno values to portable error kinds.

#include "platform/SysError.h"

namespace Tavrin::plat {

// Maps an errno value: EINPROGRESS/EAGAIN/EWOULDBLOCK -> kPending, ECONNREFUSED -> kRefused,
// EADDRINUSE -> kAddressInUse, EBADF/ECONNRESET/ECONNABORTED/EPIPE/ENOTCONN/ESHUTDOWN/ECANCELED ->
// kClosed, 0 -> kNone, anything else -> kOther. The number is kept as it is.
SysError PosixError(int error_number);

}  // namespace Tavrin::plat
