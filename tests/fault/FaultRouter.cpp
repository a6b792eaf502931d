/*
 * Accepts loopback connections on one thread and gives each a reader thread, which feeds the
 * received bytes to a StringBuf and hands each payload it cuts out to the observer or to the
 * peer's list. The public calls find a peer by index, then read its atomics or take a lock.
 * State::mutex guards the peer list and the stored payloads, while each peer's write_mutex covers
 * sending and closing. Peers stay in the list after they close, so indexes and raw Peer pointers
 * remain valid across Kill and a new Start.
 */
#include "tests/fault/FaultRouter.h"

#include <atomic>
#include <mutex>
#include <ostream>
#include <thread>

#include "framework/transport/StringBuf.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "tests/support/TestSupport.h"

namespace Tavrin::test {

namespace {

// How often the reader and acceptor threads look at their flags; a test helper's poll.
constexpr int kPollMs = 20;

struct Peer {
  plat::Connection connection;
  std::mutex write_mutex;  // one writer at a time; the connection closes under it
  std::atomic<bool> stop{false};
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> unframed{0};  // set when the reader ends
  std::vector<std::string> payloads;     // guarded by State::mutex
  std::thread reader;
};

}  // namespace

struct FaultRouter::State {
  mutable std::mutex mutex;
  plat::Listener listener;
  std::uint16_t port = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> reading{true};
  Observer observer;  // set before the traffic; read by the readers
  std::thread acceptor;
  std::vector<std::unique_ptr<Peer>> peers;  // guarded by mutex; entries never removed

  // The pointer may be used after the lock is released: a growing vector moves the unique_ptr, not
  // the Peer. An index not accepted yet gives nullptr.
  Peer* At(int index) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (index < 0 || static_cast<std::size_t>(index) >= peers.size()) return nullptr;
    return peers[static_cast<std::size_t>(index)].get();
  }

  void Read(Peer* peer, int index) {
    StringBuf buffer;
    std::ostream stream(&buffer);
    std::vector<char> chunk(65536);
    while (!peer->stop.load()) {
      // The stop flag is still checked on each round, so a paused reader can be joined.
      if (!reading.load()) {
        plat::SleepMs(kPollMs);
        continue;
      }
      const int n = peer->connection.Read(chunk.data(), static_cast<int>(chunk.size()), kPollMs);
      if (n == plat::Connection::kTimedOut) continue;
      if (n <= 0) break;  // closed or failed
      peer->bytes += static_cast<std::uint64_t>(n);
      stream.write(chunk.data(), n);
      // One read may bring several frames or only part of one. The loop drains the complete ones
      // and leaves the rest in the buffer for the next read.
      for (std::string payload = buffer.ExtractPacket(nullptr); !payload.empty();
           payload = buffer.ExtractPacket(nullptr)) {
        if (observer) {
          // Called without a lock held, so the observer may itself call Send or Payloads.
          observer(index, payload);
        } else {
          std::lock_guard<std::mutex> lock(mutex);
          peer->payloads.push_back(std::move(payload));
        }
        // Raised after the payload is stored, so without an observer a caller that sees a count of
        // 3 finds at least three texts.
        ++peer->count;
      }
    }
    // Stored before `closed` is set below, so a test that waits for the reader to report the close
    // then reads the final number.
    peer->unframed = buffer.Readable();
    // The peer is gone: its descriptor goes now, not only when the router is killed.
    std::lock_guard<std::mutex> lock(peer->write_mutex);
    peer->connection.Close();
    peer->closed = true;
  }

  void Accept() {
    while (running.load()) {
      plat::Connection connection = listener.Accept(kPollMs);
      if (!connection.Valid()) continue;
      // Held until the reader is assigned: the index matches the place in the list, and no other
      // thread can find the peer before its thread object is set.
      std::lock_guard<std::mutex> lock(mutex);
      auto peer = std::make_unique<Peer>();
      peer->connection = std::move(connection);
      Peer* raw = peer.get();
      const int index = static_cast<int>(peers.size());
      peers.push_back(std::move(peer));
      raw->reader = std::thread([this, raw, index] { Read(raw, index); });
    }
  }

  // The join comes before the lock because the reader takes write_mutex as it ends; joining with
  // it held would deadlock. A call from the reader's own thread skips the join, since a thread
  // cannot join itself.
  static void Close(Peer* peer) {
    peer->stop = true;
    if (peer->reader.joinable() && peer->reader.get_id() != std::this_thread::get_id()) {
      peer->reader.join();
    }
    std::lock_guard<std::mutex> lock(peer->write_mutex);
    peer->connection.Close();
    peer->closed = true;
  }
};

FaultRouter::FaultRouter() : state_(std::make_shared<State>()) { (void)plat::StartSockets(); }

FaultRouter::~FaultRouter() {
  Kill();
  plat::EndSockets();
}

bool FaultRouter::Start(std::uint16_t port) {
  Kill();
  if (!state_->listener.Listen(port).ok()) return false;
  state_->port = state_->listener.Port();
  // Must be set before the thread starts, or Accept could see false and end at once.
  state_->running = true;
  state_->acceptor = std::thread([state = state_.get()] { state->Accept(); });
  return true;
}

// The acceptor is joined first, so no peer can join the list after it is copied. The copy lets the
// mutex go before the readers are joined, as a reader may need it to store a payload.
void FaultRouter::Kill() {
  state_->running = false;
  if (state_->acceptor.joinable()) state_->acceptor.join();
  state_->listener.Close();
  std::vector<Peer*> peers;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (auto& peer : state_->peers) peers.push_back(peer.get());
  }
  for (Peer* peer : peers) State::Close(peer);
}

std::uint16_t FaultRouter::Port() const { return state_->port; }

std::string FaultRouter::Address() const { return "tcp://127.0.0.1:" + std::to_string(Port()); }

void FaultRouter::SetObserver(Observer observer) { state_->observer = std::move(observer); }

void FaultRouter::SetReading(bool reading) { state_->reading = reading; }

int FaultRouter::Connections() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<int>(state_->peers.size());
}

bool FaultRouter::WaitConnections(int count, int limit_ms) const {
  // Closed connections still count, so after one reconnect the count to wait for is 2.
  return WaitUntil([&] { return Connections() >= count; }, limit_ms);
}

std::size_t FaultRouter::PayloadCount(int connection) const {
  Peer* peer = state_->At(connection);
  return peer != nullptr ? peer->count.load() : 0;
}

std::vector<std::string> FaultRouter::Payloads(int connection) const {
  Peer* peer = state_->At(connection);
  if (peer == nullptr) return {};
  std::lock_guard<std::mutex> lock(state_->mutex);
  return peer->payloads;
}

bool FaultRouter::WaitPayloads(int connection, std::size_t count, int limit_ms) const {
  return WaitUntil([&] { return PayloadCount(connection) >= count; }, limit_ms);
}

std::uint64_t FaultRouter::BytesReceived(int connection) const {
  Peer* peer = state_->At(connection);
  return peer != nullptr ? peer->bytes.load() : 0;
}

bool FaultRouter::PeerClosed(int connection) const {
  Peer* peer = state_->At(connection);
  // CloseConnection and Kill set the same flag, so this is also true after a close from this side.
  return peer != nullptr && peer->closed.load();
}

bool FaultRouter::Send(int connection, const std::string& bytes) {
  Peer* peer = state_->At(connection);
  if (peer == nullptr) return false;
  // Held over the whole write, so frames from two senders cannot mix and a close waits for the
  // write to end.
  std::lock_guard<std::mutex> lock(peer->write_mutex);
  if (peer->stop.load()) return false;
  return peer->connection.WriteAll(bytes.data(), static_cast<int>(bytes.size()));
}

void FaultRouter::CloseConnection(int connection) {
  if (Peer* peer = state_->At(connection)) State::Close(peer);
}

std::size_t FaultRouter::UnframedBytes(int connection) const {
  Peer* peer = state_->At(connection);
  return peer != nullptr ? peer->unframed.load() : 0;
}

std::string FaultRouter::Frame(const std::string& payload) {
  // The length counts bytes: "[]" becomes "\n2\n[]".
  return "\n" + std::to_string(payload.size()) + "\n" + payload;
}

}  // namespace Tavrin::test
