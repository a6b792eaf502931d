#pragma once

// The plain stream sockets behind Connection, Listener and TcpClient, for the platform layer's
// own files: what each backend provides (platform/posix/StreamSocket.cpp,
// platform/win32/StreamSocket.cpp) for the members that both share (platform/Socket.cpp,
// platform/TcpClient.cpp), and the state of the three classes, which is the same on both.
//
// A socket here is the system's own descriptor (posix: the file descriptor; win32: the
// SOCKET) carried in a SocketHandle, not a handle of the overlapped sockets of Socket.h.
// kInvalidSocket stands for none on both. Thread-safety: as the classes that use them.

#include <cstdint>

#include "platform/Socket.h"
#include "platform/TcpClient.h"

namespace Tavrin::plat {

struct Connection::Impl {
  SocketHandle socket = kInvalidSocket;
};

struct Listener::Impl {
  SocketHandle socket = kInvalidSocket;
  std::uint16_t port = 0;
};

struct TcpClient::Impl {
  SocketHandle socket = kInvalidSocket;
};

namespace stream {

// What ReadSome and WriteSome return besides a count (0: the peer closed).
constexpr int kTimedOut = -1;
constexpr int kError = -2;

// Waits up to `timeout_ms` (negative: without limit) for bytes and reads up to `length`.
int ReadSome(SocketHandle socket, char* buffer, int length, int timeout_ms);
// Writes all bytes, waiting for room as long as it takes; false on error.
bool WriteAll(SocketHandle socket, const char* data, int length);
// Waits up to `timeout_ms` for room and writes what fits: the count, kTimedOut or kError.
int WriteSome(SocketHandle socket, const char* data, int length, int timeout_ms);
// Closes the socket.
void Close(SocketHandle socket);

}  // namespace stream
}  // namespace Tavrin::plat
