// The blocking listening-side helpers of Socket.h: plain sockets with poll for time-outs.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Socket.h"
#include "platform/posix/PosixError.h"

namespace Tavrin::plat {

namespace {

// 1 when readable (bytes, end or error to collect), 0 on time-out, -1 when the wait failed.
int WaitReadable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    int n = poll(&entry, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? 1 : n;
  }
}

}  // namespace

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
  const int ready = WaitReadable(impl_->fd, timeout_ms);
  if (ready == 0) return kTimedOut;
  if (ready < 0) return kError;
  for (;;) {
    // Only what the wait announced: a read never outlasts the time-out.
    ssize_t n = recv(impl_->fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kTimedOut : kError;
    return static_cast<int>(n);
  }
}

bool Connection::WriteAll(const char* data, int length) {
  if (!Valid()) return false;
  int done = 0;
  while (done < length) {
    ssize_t n = send(impl_->fd, data + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<int>(n);
  }
  return true;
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
  if (impl_->fd < 0 || WaitReadable(impl_->fd, timeout_ms) <= 0) return Connection();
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
