// The listening side of Socket.h's blocking helpers on win32: the system's part of Listen and
// Accept, on the plain stream sockets of StreamSocket.h. The rest is in platform/Socket.cpp.

#include <windows.h>
#include <winsock2.h>

#include "platform/Socket.h"
#include "platform/win32/StreamSocket.h"
#include "platform/win32/WinError.h"

namespace Tavrin::plat {

SysError Listener::Listen(std::uint16_t port) {
  Close();
  SOCKET socket = stream::Open();
  if (socket == INVALID_SOCKET) return WindowsError(static_cast<DWORD>(WSAGetLastError()));
  // Exclusive use, not address reuse: on win32 SO_REUSEADDR lets a second listener bind the
  // same port without an error (and take over some of its connections). A closed listener's
  // port can be listened on again once its accepted connections are closed.
  BOOL one = TRUE;
  setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
             sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(address);
  if (bind(socket, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(socket, 16) != 0 ||
      getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    SysError error = WindowsError(static_cast<DWORD>(WSAGetLastError()));
    closesocket(socket);
    return error;
  }
  stream::SetNonBlocking(socket);
  impl_->socket = socket;
  impl_->port = ntohs(address.sin_port);
  return SysError::Ok();
}

Connection Listener::Accept(int timeout_ms) {
  if (impl_->socket == INVALID_SOCKET || stream::WaitReadable(impl_->socket, timeout_ms) <= 0) {
    return Connection();
  }
  SOCKET socket = accept(impl_->socket, nullptr, nullptr);
  if (socket == INVALID_SOCKET) return Connection();
  stream::Prepare(socket);
  auto impl = std::make_unique<Connection::Impl>();
  impl->socket = socket;
  return Connection(std::move(impl));
}

}  // namespace Tavrin::plat
