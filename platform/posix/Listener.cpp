// The listening side of Socket.h's blocking helpers on posix: the system's part of Listen and
// Accept, on plain sockets (StreamSocket.h). The rest is in platform/Socket.cpp.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Socket.h"
#include "platform/posix/PosixError.h"
#include "platform/posix/StreamSocket.h"

namespace Tavrin::plat {

SysError Listener::Listen(std::uint16_t port) {
  Close();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return PosixError(errno);
  int one = 1;
  // Lets bind take a port whose old connections are still in TIME_WAIT, as after a quick restart.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Loopback only: other machines cannot connect.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  // getsockname writes the bound address back over the requested one: with port 0 the system picks
  // a free port, and that number is what impl_->port gets.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // Taken before close, which may change errno.
    SysError error = PosixError(errno);
    close(fd);
    return error;
  }
  impl_->socket = static_cast<SocketHandle>(fd);
  impl_->port = ntohs(address.sin_port);
  return SysError::Ok();
}

Connection Listener::Accept(int timeout_ms) {
  if (impl_->socket == kInvalidSocket) return Connection();
  const int listening = static_cast<int>(impl_->socket);
  // The listening socket blocks, so the time limit has to be kept here, before accept4. A time-out
  // and a failure both give an empty Connection.
  if (stream::WaitReadable(listening, timeout_ms) <= 0) return Connection();
  // An accepted socket does not inherit close-on-exec from the listening one.
  int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return Connection();
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  auto impl = std::make_unique<Connection::Impl>();
  impl->socket = static_cast<SocketHandle>(fd);
  return Connection(std::move(impl));
}

}  // namespace Tavrin::plat
