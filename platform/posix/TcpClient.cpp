// A blocking client connection on posix: a plain socket, poll for read time-outs.

#include "platform/TcpClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/posix/PosixError.h"

namespace Tavrin::plat {

struct TcpClient::Impl {
  int fd = -1;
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
  impl_->fd = fd;
  return SysError::Ok();
}

bool TcpClient::Valid() const { return impl_ && impl_->fd >= 0; }

int TcpClient::Read(char* buffer, int length, int timeout_ms) {
  if (!Valid()) return kError;
  pollfd entry{impl_->fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&entry, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return kTimedOut;
  if (ready < 0) return kError;
  ssize_t n;
  do {
    // Only what the wait announced: a read never outlasts the time-out.
    n = recv(impl_->fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kTimedOut : kError;
  return static_cast<int>(n);
}

bool TcpClient::WriteAll(const char* data, int length) {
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

void TcpClient::Close() {
  if (Valid()) {
    close(impl_->fd);
    impl_->fd = -1;
  }
}

}  // namespace Tavrin::plat
