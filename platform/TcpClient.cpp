// The members of TcpClient that both backends share; Connect, which opens the system's
// socket, is in each backend's TcpClient.cpp.

#include "platform/TcpClient.h"

#include <utility>

#include "platform/StreamSocket.h"

namespace Tavrin::plat {

// Read hands the stream layer's negative results to its caller unchanged, so the two sets of
// constants must stay equal.
static_assert(TcpClient::kTimedOut == stream::kTimedOut && TcpClient::kError == stream::kError);

TcpClient::TcpClient() : impl_(std::make_unique<Impl>()) {}
TcpClient::~TcpClient() {
  if (impl_) Close();
}
TcpClient::TcpClient(TcpClient&& other) noexcept = default;
TcpClient& TcpClient::operator=(TcpClient&& other) noexcept {
  if (this != &other) {
    // Impl has no destructor that closes its socket, so replacing impl_ without this would leak
    // the descriptor.
    if (impl_) Close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

// False for a moved-from object too, whose impl_ is null.
bool TcpClient::Valid() const { return impl_ && impl_->socket != kInvalidSocket; }

int TcpClient::Read(char* buffer, int length, int timeout_ms) {
  if (!Valid()) return kError;
  return stream::ReadSome(impl_->socket, buffer, length, timeout_ms);
}

bool TcpClient::WriteAll(const char* data, int length) {
  return Valid() && stream::WriteAll(impl_->socket, data, length);
}

void TcpClient::Close() {
  if (Valid()) {
    stream::Close(impl_->socket);
    // Makes a second Close do nothing; the system may have reused the number by then.
    impl_->socket = kInvalidSocket;
  }
}

}  // namespace Tavrin::plat
