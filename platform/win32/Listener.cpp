// The blocking listening-side helpers of Socket.h, on the plain stream sockets of
// StreamSocket.h.

#include <windows.h>
#include <winsock2.h>

#include "platform/Socket.h"
#include "platform/win32/StreamSocket.h"
#include "platform/win32/WinError.h"

namespace Tavrin::plat {

static_assert(Connection::kTimedOut == stream::kTimedOut && Connection::kError == stream::kError);

struct Connection::Impl {
  SOCKET socket = INVALID_SOCKET;
};

Connection::Connection() = default;
Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() { Close(); }
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

bool Connection::Valid() const { return impl_ && impl_->socket != INVALID_SOCKET; }

int Connection::Read(char* buffer, int length, int timeout_ms) {
  if (!Valid()) return kError;
  return stream::ReadSome(impl_->socket, buffer, length, timeout_ms);
}

bool Connection::WriteAll(const char* data, int length) {
  return Valid() && stream::WriteAll(impl_->socket, data, length);
}

int Connection::WriteSome(const char* data, int length, int timeout_ms) {
  if (!Valid()) return kError;
  return stream::WriteSome(impl_->socket, data, length, timeout_ms);
}

void Connection::Close() {
  if (Valid()) {
    closesocket(impl_->socket);
    impl_->socket = INVALID_SOCKET;
  }
}

struct Listener::Impl {
  SOCKET socket = INVALID_SOCKET;
  std::uint16_t port = 0;
};

Listener::Listener() : impl_(std::make_unique<Impl>()) {}
Listener::~Listener() { Close(); }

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

std::uint16_t Listener::Port() const { return impl_->port; }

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

void Listener::Close() {
  if (impl_->socket != INVALID_SOCKET) {
    closesocket(impl_->socket);
    impl_->socket = INVALID_SOCKET;
  }
}

}  // namespace Tavrin::plat
