#pragma once

// A blocking TCP connection from this side, for the tools and tests that join the bus as an
// app or measure it (the listening side is Listener in Socket.h).
//
// One connection per object; move-only; the destructor closes it. Read and WriteAll may run on
// two threads at once (one reader, one writer); Connect and Close only while no other call is
// running. Requires StartSockets (Socket.h) on win32. TCP_NODELAY is set on the connection.

#include <cstdint>
#include <memory>

#include "platform/SysError.h"

namespace Tavrin::plat {

class TcpClient {
 public:
  TcpClient();
  ~TcpClient();
  TcpClient(TcpClient&& other) noexcept;
  TcpClient& operator=(TcpClient&& other) noexcept;

  // Connects to `address`:`port` (IPv4, host byte order), closing any earlier connection.
  // kRefused when nothing listens there.
  SysError Connect(std::uint32_t address_host_order, std::uint16_t port);

  bool Valid() const;

  // Waits up to `timeout_ms` for bytes and reads up to `length` of them. Returns the count,
  // 0 when the peer closed, kTimedOut when nothing came in time, kError when the connection
  // failed (reset, not connected).
  static constexpr int kTimedOut = -1;
  static constexpr int kError = -2;
  int Read(char* buffer, int length, int timeout_ms);

  // Writes all bytes; false on error. Never raises SIGPIPE.
  bool WriteAll(const char* data, int length);

  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace Tavrin::plat
