// A blocking client connection on posix: a plain socket (StreamSocket.h).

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

static_assert(TcpClient::kTimedOut == stream::kTimedOut && TcpClient::kError == stream::kError);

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
  return stream::ReadSome(impl_->fd, buffer, length, timeout_ms);
}

bool TcpClient::WriteAll(const char* data, int length) {
  return Valid() && stream::WriteAll(impl_->fd, data, length);
}

void TcpClient::Close() {
  if (Valid()) {
    close(impl_->fd);
    impl_->fd = -1;
  }
}

}  // namespace Tavrin::plat
