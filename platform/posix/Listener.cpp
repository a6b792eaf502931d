// The blocking listening-side helpers of Socket.h: plain sockets (StreamSocket.h).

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

static_assert(Connection::kTimedOut == stream::kTimedOut && Connection::kError == stream::kError);

struct Connection::Impl {
  int fd = -1;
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

bool Connection::Valid() const { return impl_ && impl_->fd >= 0; }

int Connection::Read(char* buffer, int length, int timeout_ms) {
  if (!Valid()) return kError;
  return stream::ReadSome(impl_->fd, buffer, length, timeout_ms);
}

bool Connection::WriteAll(const char* data, int length) {
  return Valid() && stream::WriteAll(impl_->fd, data, length);
}

int Connection::WriteSome(const char* data, int length, int timeout_ms) {
  if (!Valid()) return kError;
  return stream::WriteSome(impl_->fd, data, length, timeout_ms);
}

void Connection::Close() {
  if (Valid()) {
    close(impl_->fd);
    impl_->fd = -1;
  }
}

struct Listener::Impl {
  int fd = -1;
  std::uint16_t port = 0;
};

Listener::Listener() : impl_(std::make_unique<Impl>()) {}
Listener::~Listener() { Close(); }

SysError Listener::Listen(std::uint16_t port) {
  Close();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return PosixError(errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    SysError error = PosixError(errno);
    close(fd);
    return error;
  }
  impl_->fd = fd;
  impl_->port = ntohs(address.sin_port);
  return SysError::Ok();
}

std::uint16_t Listener::Port() const { return impl_->port; }

Connection Listener::Accept(int timeout_ms) {
  if (impl_->fd < 0 || stream::WaitReadable(impl_->fd, timeout_ms) <= 0) return Connection();
  int fd = accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return Connection();
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  auto impl = std::make_unique<Connection::Impl>();
  impl->fd = fd;
  return Connection(std::move(impl));
}

void Listener::Close() {
  if (impl_->fd >= 0) {
    close(impl_->fd);
    impl_->fd = -1;
  }
}

}  // namespace Tavrin::plat
