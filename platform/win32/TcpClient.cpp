// A blocking client connection on win32: the system's part of Connect, on the plain stream
// sockets of StreamSocket.h. The rest is in platform/TcpClient.cpp.

#include "platform/TcpClient.h"

#include <windows.h>
#include <winsock2.h>

#include "platform/win32/StreamSocket.h"
#include "platform/win32/WinError.h"

namespace Tavrin::plat {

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

}  // namespace Tavrin::plat
