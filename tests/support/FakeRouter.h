#pragma once

// FakeRouter: a loopback stand-in for the router, under the test's full control. It listens on
// 127.0.0.1 (port 0 by default: the system chooses), accepts every connection and reads each
// one on a thread of its own, cutting frames out with a parser of its own (not the module's,
// so that the module's framing is checked against an independent reader). It records each
// connection's raw bytes and payloads, can send bytes or frames on a connection and close one,
// can stop reading (a router that accepts and then never reads), and can stop, as when its
// process dies, and listen again on the same port. With an observer set it hands payloads over
// without keeping them or the raw bytes, for tests that send a million.
//
// Connections are numbered 0, 1, ... in the order they were accepted, across restarts.
// Thread-safe: every public call may come from any thread; the observer runs on the reader
// threads, one at a time per connection.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tavrin::test {

class FakeRouter {
 public:
  // Called with each payload's connection and text; when set, payloads and raw bytes are not
  // kept.
  using Observer = std::function<void(int connection, const std::string& payload)>;

  FakeRouter();
  // Stops the router.
  ~FakeRouter();
  FakeRouter(const FakeRouter&) = delete;
  FakeRouter& operator=(const FakeRouter&) = delete;

  // Listens on `port` (0: any free one) and starts accepting; false when listening failed.
  bool Start(std::uint16_t port = 0);
  // Closes the listener and every connection, as when the router's process dies; Start may
  // follow, with Port() to listen on the same port again.
  void Stop();
  std::uint16_t Port() const;
  // "tcp://127.0.0.1:" + Port().
  std::string Address() const;

  // Set before the traffic starts.
  void SetObserver(Observer observer);
  // While false, no reader takes bytes off its socket, so the peer's sends back up.
  void SetReading(bool reading);

  int Connections() const;
  // Waits (scaled) until at least `count` connections were accepted.
  bool WaitConnections(int count, int limit_ms = 10000) const;
  // Every byte received on the connection so far (none with an observer).
  std::string RawBytes(int connection) const;
  // How many bytes were received on the connection.
  std::uint64_t BytesReceived(int connection) const;
  // The payloads of the complete frames received on the connection, in order (none with an
  // observer), and how many there were (with or without one).
  std::vector<std::string> Payloads(int connection) const;
  std::size_t PayloadCount(int connection) const;
  // Waits (scaled) until the connection has delivered at least `count` payloads.
  bool WaitPayloads(int connection, std::size_t count, int limit_ms = 10000) const;
  // True once the peer closed the connection (or it failed, or this side closed it).
  bool PeerClosed(int connection) const;
  // Bytes that no complete frame took out of the connection by the time it closed: what is
  // left of a frame the peer cut off. 0 while it is open.
  std::size_t UnframedBytes(int connection) const;

  // Writes raw bytes / one frame ("\n" length "\n" payload) on the connection, blocking until
  // they are written; false when it is closed or the write failed.
  bool SendBytes(int connection, const std::string& bytes);
  bool SendFrame(int connection, const std::string& payload);
  // Closes the connection from this side.
  void CloseConnection(int connection);

  // "\n" + decimal length + "\n" + payload.
  static std::string Frame(const std::string& payload);

 private:
  struct State;
  std::shared_ptr<State> state_;
  bool sockets_started_;  // a start that failed is not ended
};

}  // namespace Tavrin::test
