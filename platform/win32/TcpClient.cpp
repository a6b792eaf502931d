// A blocking client connection on win32, on the plain stream sockets of StreamSocket.h.

#include "platform/TcpClient.h"

#include <windows.h>
#include <winsock2.h>

#include "platform/win32/StreamSocket.h"
#include "platform/win32/WinError.h"

namespace Tavrin::plat {

static_assert(TcpClient::kTimedOut == stream::kTimedOut && TcpClient::kError == stream::kError);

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
  SOCKET socket = stream::Open();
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
  stream::Prepare(socket);
  impl_->socket = socket;
  return SysError::Ok();
}

bool TcpClient::Valid() const { return impl_ && impl_->socket != INVALID_SOCKET; }

int TcpClient::Read(char* buffer, int length, int timeout_ms) {
  if (!Valid()) return kError;
  return stream::ReadSome(impl_->socket, buffer, length, timeout_ms);
}

bool TcpClient::WriteAll(const char* data, int length) {
  return Valid() && stream::WriteAll(impl_->socket, data, length);
}

void TcpClient::Close() {
  if (Valid()) {
    closesocket(impl_->socket);
    impl_->socket = INVALID_SOCKET;
  }
}

}  // namespace Tavrin::plat
