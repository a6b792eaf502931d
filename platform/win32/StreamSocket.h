#pragma once

// The plain stream sockets behind Connection and TcpClient: one way to open them (also used
// for the overlapped sockets of Socket.h), to read with a time-out and to write everything.
//
// They are never inherited: a child process started with inherited handles would otherwise
// keep a copy, and a listener closed here would go on taking connections that nobody serves,
// a connection closed here would stay open for the peer. And they are non-blocking: a read
// only takes what a wait for readiness announced, so a readiness that does not hold (the
// platform's wait may report a reset socket that its blocking read then waits on) ends as a
// time-out to retry, never as a read that does not come back.

#include <winsock2.h>

#include <type_traits>

#include "platform/StreamSocket.h"

namespace Tavrin::plat::stream {

// A SOCKET is the value a SocketHandle carries: the declarations below on a SOCKET are the
// ones platform/StreamSocket.h makes for the shared members, and INVALID_SOCKET is
// kInvalidSocket.
static_assert(std::is_same_v<SOCKET, SocketHandle> && INVALID_SOCKET == kInvalidSocket);

// A new TCP socket that no child process inherits; INVALID_SOCKET on failure. Where the system
// refuses WSA_FLAG_NO_HANDLE_INHERIT (before Windows 7 SP1), one without it, made uninheritable.
SOCKET Open();
// Made ready for ReadSome and WriteAll once connected or accepted: non-blocking, not
// inherited, Nagle off.
void Prepare(SOCKET socket);
// Non-blocking, for a listener: an accept after a readiness that does not hold fails at once.
void SetNonBlocking(SOCKET socket);
// Waits up to `timeout_ms` (negative: without limit) until the socket is readable (for a
// listener: has a connection to accept) or failed: 1 then, 0 on time-out, -1 when the wait
// failed.
int WaitReadable(SOCKET socket, int timeout_ms);
// Waits up to `timeout_ms` (negative: without limit) for bytes and reads up to `length`.
int ReadSome(SOCKET socket, char* buffer, int length, int timeout_ms);
// Writes all bytes, waiting for room as long as it takes; false on error.
bool WriteAll(SOCKET socket, const char* data, int length);
// Waits up to `timeout_ms` for room and writes what fits: the count, kTimedOut or kError.
int WriteSome(SOCKET socket, const char* data, int length, int timeout_ms);

}  // namespace Tavrin::plat::stream
