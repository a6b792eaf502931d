// A blocking client connection on win32: a plain Windows Sockets socket, select for read
// time-outs.

#include "platform/TcpClient.h"

#include <windows.h>
#include <winsock2.h>

#include "platform/win32/WinError.h"

namespace Tavrin::plat {

struct TcpClient::Impl {
  SOCKET socket = INVALID_SOCKET;
};

TcpClient::TcpClient() : impl_(std::make_unique<Impl>()) {}
TcpClient::~TcpClient() {
  if (impl_) Close();
}
TcpClient::TcpClient(TcpClient&& other) noexcept = default;
TcpClient& TcpClient::operator=(TcpClient&& other) noexcept {
  if (this != &other) {
    if (impl_) Close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

SysError TcpClient::Connect(std::uint32_t address_host_order, std::uint16_t port) {
  if (!impl_) impl_ = std::make_unique<Impl>();
  Close();
  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return WindowsError(static_cast<DWORD>(WSAGetLastError()));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(address_host_order);
  if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    SysError error = WindowsError(static_cast<DWORD>(WSAGetLastError()));
    closesocket(socket);
    return error;
  }
  BOOL one = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
  impl_->socket = socket;
  return SysError::Ok();
}

bool TcpClient::Valid() const { return impl_ && impl_->socket != INVALID_SOCKET; }

int TcpClient::Read(char* buffer, int length, int timeout_ms) {
  if (!Valid()) return kError;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(impl_->socket, &set);
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int ready = select(0, &set, nullptr, nullptr, timeout_ms < 0 ? nullptr : &limit);
  if (ready == 0) return kTimedOut;
  if (ready < 0) return kError;
  int n = recv(impl_->socket, buffer, length, 0);
  return n == SOCKET_ERROR ? kError : n;
}

bool TcpClient::WriteAll(const char* data, int length) {
  if (!Valid()) return false;
  int done = 0;
  while (done < length) {
    int n = send(impl_->socket, data + done, length - done, 0);
    if (n == SOCKET_ERROR || n == 0) return false;
    done += n;
  }
  return true;
}

void TcpClient::Close() {
  if (Valid()) {
    closesocket(impl_->socket);
    impl_->socket = INVALID_SOCKET;
  }
}

}  // namespace Tavrin::plat
