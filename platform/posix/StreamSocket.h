#pragma once

// The plain blocking sockets behind Connection and TcpClient: reads with a time-out and writes
// of everything, on file descriptors. The forms on a SocketHandle that platform/StreamSocket.h
// declares for the shared members take the descriptor it carries.

#include "platform/StreamSocket.h"

namespace Tavrin::plat::stream {

// Waits up to `timeout_ms` (negative: without limit) until `fd` is readable (for a listener:
// has a connection to accept) or failed: 1 then, 0 on time-out, -1 when the wait failed.
int WaitReadable(int fd, int timeout_ms);
// Waits up to `timeout_ms` (negative: without limit) for bytes and reads up to `length`.
int ReadSome(int fd, char* buffer, int length, int timeout_ms);
// Writes all bytes, waiting for room as long as it takes; false on error.
bool WriteAll(int fd, const char* data, int length);
// Waits up to `timeout_ms` for room and writes what fits: the count, kTimedOut or kError.
int WriteSome(int fd, const char* data, int length, int timeout_ms);

}  // namespace Tavrin::plat::stream
