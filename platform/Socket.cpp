// The parts of Socket.h that both backends share: the reading of IPv4 addresses, the members
// of Connection and the Listener's life and port. Listener::Listen and Listener::Accept, which
// open the system's sockets, are in each backend's Listener.cpp.

#include "platform/Socket.h"

#include <utility>

#include "platform/StreamSocket.h"

namespace Tavrin::plat {

static_assert(Connection::kTimedOut == stream::kTimedOut && Connection::kError == stream::kError);

bool ParseIpv4(const std::string& text, std::uint32_t* address_host_order) {
  // Four decimal parts of 0 to 255 between three dots, nothing else: no leading zero, sign,
  // white space or other base, as the systems' inet_pton reads the dotted form.
  std::uint32_t address = 0;
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') break;
      ++at;
    }
    const std::size_t start = at;
    unsigned value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 4) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    const std::size_t digits = at - start;
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[start] == '0')) break;
    address = (address << 8) | value;
    if (part == 3 && at == text.size()) {
      *address_host_order = address;
      return true;
    }
  }
  *address_host_order = 0;
  return false;
}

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

bool Connection::Valid() const { return impl_ && impl_->socket != kInvalidSocket; }

int Connection::Read(char* buffer, int length, int timeout_ms) {
  if (!Valid()) return kError;
  return stream::ReadSome(impl_->socket, buffer, length, timeout_ms);
}

bool Connection::WriteAll(const char* data, int length) {
  return Valid() && stream::WriteAll(impl_->socket, data, length);
}

int Connection::WriteSome(const char* data, int length, int timeout_ms) {
  if (!Valid()) return kError;
  return stream::WriteSome(impl_->socket, data, length, timeout_ms);
}

void Connection::Close() {
  if (Valid()) {
    stream::Close(impl_->socket);
    impl_->socket = kInvalidSocket;
  }
}

Listener::Listener() : impl_(std::make_unique<Impl>()) {}
Listener::~Listener() { Close(); }

std::uint16_t Listener::Port() const { return impl_->port; }

void Listener::Close() {
  if (impl_->socket != kInvalidSocket) {
    stream::Close(impl_->socket);
    impl_->socket = kInvalidSocket;
  }
}

}  // namespace Tavrin::plat
