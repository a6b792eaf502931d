#pragma once

// FaultRouter: a router stand-in for the fault tests, under the test's full control. It
// listens on 127.0.0.1, accepts every connection and reads each one on a thread of its own,
// cutting frames out with the module's own framing. It can stop reading (a router that
// accepts and then never reads), be killed (listener and connections closed at once, as when
// its process dies) and listen again on the same port, and it counts payloads without
// keeping them when a test sends a million.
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

class FaultRouter {
 public:
  // Called with each payload's connection and text; when set, payloads are not kept.
  using Observer = std::function<void(int connection, const std::string& payload)>;

  FaultRouter();
  // Kills the router.
  ~FaultRouter();
  FaultRouter(const FaultRouter&) = delete;
  FaultRouter& operator=(const FaultRouter&) = delete;

  // Listens on `port` (0: any free one) and accepts; false when listening failed.
  bool Start(std::uint16_t port = 0);
  // Closes the listener and every connection at once; Start may follow with Port().
  void Kill();
  std::uint16_t Port() const;
  // "tcp://127.0.0.1:" + Port().
  std::string Address() const;

  // Set before the traffic starts.
  void SetObserver(Observer observer);
  // While false, no reader takes bytes off its socket, so the peer's sends back up.
  void SetReading(bool reading);

  int Connections() const;
  bool WaitConnections(int count, int limit_ms = 10000) const;
  // Payloads received on the connection: how many, and (without an observer) their texts.
  std::size_t PayloadCount(int connection) const;
  std::vector<std::string> Payloads(int connection) const;
  bool WaitPayloads(int connection, std::size_t count, int limit_ms = 10000) const;
  // Bytes received on the connection.
  std::uint64_t BytesReceived(int connection) const;
  // True once the peer closed the connection.
  bool PeerClosed(int connection) const;
  // Bytes that no complete frame took out of the connection by the time it closed: what is
  // left of a frame the peer cut off. 0 while it is open.
  std::size_t UnframedBytes(int connection) const;

  // Writes raw bytes on the connection, blocking until they are written; false when it is
  // closed or the write failed.
  bool Send(int connection, const std::string& bytes);
  // Closes one connection from this side.
  void CloseConnection(int connection);

  // "\n" + decimal length + "\n" + payload.
  static std::string Frame(const std::string& payload);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace Tavrin::test
