// A blocking client connection on posix: the system's part of Connect, on a plain socket
// (StreamSocket.h). The rest is in platform/TcpClient.cpp.

#include "platform/TcpClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/posix/PosixError.h"
#include "platform/posix/StreamSocket.h"

namespace Tavrin::plat {

SysError TcpClient::Connect(std::uint32_t address_host_order, std::uint16_t port) {
  if (!impl_) impl_ = std::make_unique<Impl>();
  Close();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return PosixError(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(address_host_order);
  int result;
  do {
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    SysError error = PosixError(errno);
    close(fd);
    return error;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  impl_->socket = static_cast<SocketHandle>(fd);
  return SysError::Ok();
}

}  // namespace Tavrin::plat
