#pragma once

// FakeRouter: a loopback stand-in for the router, for tests that drive a real channel. It
// listens on 127.0.0.1 (port 0 by default: the system chooses), accepts every connection,
// records each connection's raw bytes and the payloads of the frames in them, and can send
// bytes or frames on a connection, close one, and stop and listen again on the same port.
//
// Connections are numbered 0, 1, ... in the order they were accepted. Thread-safe: the
// accept and reader threads run inside; every public call may come from any test thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tavrin::test {

class FakeRouter {
 public:
  FakeRouter();
  // Stops listening and closes every connection.
  ~FakeRouter();
  FakeRouter(const FakeRouter&) = delete;
  FakeRouter& operator=(const FakeRouter&) = delete;

  // Listens on `port` (0: any) and starts accepting; false when listening failed.
  bool Start(std::uint16_t port = 0);
  // Stops accepting and closes every connection; Start may be called again afterwards.
  void Stop();
  std::uint16_t Port() const;
  // "tcp://127.0.0.1:" + Port().
  std::string Address() const;

  int Connections() const;
  // Waits (scaled) until at least `count` connections were accepted.
  bool WaitConnections(int count, int limit_ms = 10000) const;
  // Every byte received on the connection so far.
  std::string RawBytes(int connection) const;
  // The payloads of the complete frames received on the connection, in order.
  std::vector<std::string> Payloads(int connection) const;
  // Waits (scaled) until the connection has delivered at least `count` payloads.
  bool WaitPayloads(int connection, std::size_t count, int limit_ms = 10000) const;
  // True once the peer closed the connection (or it failed).
  bool PeerClosed(int connection) const;

  // Writes raw bytes / one frame ("\n" length "\n" payload) on the connection.
  bool SendBytes(int connection, const std::string& bytes);
  bool SendFrame(int connection, const std::string& payload);
  // Closes the connection from this side.
  void CloseConnection(int connection);

  // "\n" + decimal length + "\n" + payload.
  static std::string Frame(const std::string& payload);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace Tavrin::test
