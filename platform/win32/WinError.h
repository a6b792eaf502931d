#pragma once

// The win32 backend's one mapping from Windows and Windows Sockets error codes to portable
// error kinds.

#include <windows.h>

#include "platform/SysError.h"

namespace Tavrin::plat {

// Maps a GetLastError / WSAGetLastError value: ERROR_IO_PENDING (997), which is also
// WSA_IO_PENDING -> kPending (and only it: an overlapped operation that fails with
// WSAEWOULDBLOCK, too many outstanding, was not started, and no completion follows);
// ERROR_CONNECTION_REFUSED (1225), WSAECONNREFUSED -> kRefused;
// WSAEADDRINUSE (10048) -> kAddressInUse; ERROR_OPERATION_ABORTED (995), ERROR_NETNAME_DELETED
// (64), WSAENOTSOCK, WSAECONNRESET, WSAECONNABORTED, WSAENOTCONN, WSAESHUTDOWN,
// ERROR_INVALID_HANDLE -> kClosed; 0 -> kNone; anything else -> kOther. The number is kept.
SysError WindowsError(DWORD code);

}  // namespace Tavrin::plat
