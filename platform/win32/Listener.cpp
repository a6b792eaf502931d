// The blocking listening-side helpers of Socket.h: plain sockets with select for time-outs.

#include <windows.h>
#include <winsock2.h>

#include "platform/Socket.h"
#include "platform/win32/WinError.h"

namespace Tavrin::plat {

namespace {

// 1 when readable (bytes, end or error to collect), 0 on time-out, -1 when the wait failed.
int WaitReadable(SOCKET socket, int timeout_ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket, &set);
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int n = select(0, &set, nullptr, nullptr, &limit);
  return n > 0 ? 1 : (n == 0 ? 0 : -1);
}

}  // namespace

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
  const int ready = WaitReadable(impl_->socket, timeout_ms);
  if (ready == 0) return kTimedOut;
  if (ready < 0) return kError;
  int n = recv(impl_->socket, buffer, length, 0);
  if (n != SOCKET_ERROR) return n;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kTimedOut : kError;
}

bool Connection::WriteAll(const char* data, int length) {
  if (!Valid()) return false;
  int done = 0;
  while (done < length) {
    int n = send(impl_->socket, data + done, length - done, 0);
    if (n == SOCKET_ERROR || n == 0) return false;
    done += n;
  }
  return true;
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
  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return WindowsError(static_cast<DWORD>(WSAGetLastError()));
  BOOL one = TRUE;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof(one));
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
  impl_->socket = socket;
  impl_->port = ntohs(address.sin_port);
  return SysError::Ok();
}

std::uint16_t Listener::Port() const { return impl_->port; }

Connection Listener::Accept(int timeout_ms) {
  if (impl_->socket == INVALID_SOCKET || WaitReadable(impl_->socket, timeout_ms) <= 0) {
    return Connection();
  }
  SOCKET socket = accept(impl_->socket, nullptr, nullptr);
  if (socket == INVALID_SOCKET) return Connection();
  BOOL one = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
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
