#include "tests/support/FakeRouter.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/Socket.h"
#include "tests/support/TestSupport.h"

namespace Tavrin::test {

namespace {

// The readers look at their stop flag this often; a test helper, not shipped code.
constexpr int kPollMs = 20;

struct Peer {
  plat::Connection connection;
  std::string raw;                    // guarded by State::mutex
  std::vector<std::string> payloads;  // guarded by State::mutex
  std::size_t parsed = 0;             // guarded by State::mutex
  bool closed = false;                // guarded by State::mutex
  std::thread reader;
};

// Takes every complete frame after `peer.parsed` out of `peer.raw`. Skips bytes before a
// header the way a tolerant reader would.
void ParseFrames(Peer& peer) {
  for (;;) {
    std::size_t start = peer.raw.find('\n', peer.parsed);
    if (start == std::string::npos) return;
    std::size_t end = peer.raw.find('\n', start + 1);
    if (end == std::string::npos) return;
    std::string digits = peer.raw.substr(start + 1, end - start - 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
      peer.parsed = end;
      continue;
    }
    std::size_t length = std::stoul(digits);
    if (peer.raw.size() < end + 1 + length) return;
    peer.payloads.push_back(peer.raw.substr(end + 1, length));
    peer.parsed = end + 1 + length;
  }
}

}  // namespace

struct FakeRouter::State {
  mutable std::mutex mutex;
  plat::Listener listener;
  std::uint16_t port = 0;
  std::atomic<bool> running{false};
  std::thread acceptor;
  std::vector<std::unique_ptr<Peer>> peers;  // guarded by mutex; entries never removed

  Peer* At(int index) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (index < 0 || static_cast<std::size_t>(index) >= peers.size()) return nullptr;
    return peers[static_cast<std::size_t>(index)].get();
  }

  void Read(Peer* peer) {
    char buffer[4096];
    while (running.load()) {
      int n = peer->connection.Read(buffer, sizeof(buffer), kPollMs);
      if (n == plat::Connection::kTimedOut) {
        std::lock_guard<std::mutex> lock(mutex);
        if (peer->closed) return;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (n <= 0) {  // closed or failed
        peer->closed = true;
        return;
      }
      peer->raw.append(buffer, static_cast<std::size_t>(n));
      ParseFrames(*peer);
    }
  }

  void Accept() {
    while (running.load()) {
      plat::Connection connection = listener.Accept(kPollMs);
      if (!connection.Valid()) continue;
      std::lock_guard<std::mutex> lock(mutex);
      auto peer = std::make_unique<Peer>();
      peer->connection = std::move(connection);
      Peer* raw = peer.get();
      peers.push_back(std::move(peer));
      raw->reader = std::thread([this, raw] { Read(raw); });
    }
  }
};

FakeRouter::FakeRouter() : state_(std::make_shared<State>()) { (void)plat::StartSockets(); }

FakeRouter::~FakeRouter() {
  Stop();
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->peers.clear();
  plat::EndSockets();
}

bool FakeRouter::Start(std::uint16_t port) {
  Stop();
  if (!state_->listener.Listen(port).ok()) return false;
  state_->port = state_->listener.Port();
  state_->running = true;
  state_->acceptor = std::thread([state = state_.get()] { state->Accept(); });
  return true;
}

void FakeRouter::Stop() {
  state_->running = false;
  if (state_->acceptor.joinable()) state_->acceptor.join();
  state_->listener.Close();
  std::vector<Peer*> peers;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (auto& peer : state_->peers) peers.push_back(peer.get());
  }
  for (Peer* peer : peers) {
    if (peer->reader.joinable()) peer->reader.join();
    std::lock_guard<std::mutex> lock(state_->mutex);
    peer->connection.Close();
    peer->closed = true;
  }
}

std::uint16_t FakeRouter::Port() const { return state_->port; }

std::string FakeRouter::Address() const { return "tcp://127.0.0.1:" + std::to_string(Port()); }

int FakeRouter::Connections() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<int>(state_->peers.size());
}

bool FakeRouter::WaitConnections(int count, int limit_ms) const {
  return WaitUntil([&] { return Connections() >= count; }, limit_ms);
}

std::string FakeRouter::RawBytes(int connection) const {
  Peer* peer = state_->At(connection);
  if (peer == nullptr) return std::string();
  std::lock_guard<std::mutex> lock(state_->mutex);
  return peer->raw;
}

std::vector<std::string> FakeRouter::Payloads(int connection) const {
  Peer* peer = state_->At(connection);
  if (peer == nullptr) return {};
  std::lock_guard<std::mutex> lock(state_->mutex);
  return peer->payloads;
}

bool FakeRouter::WaitPayloads(int connection, std::size_t count, int limit_ms) const {
  return WaitUntil([&] { return Payloads(connection).size() >= count; }, limit_ms);
}

bool FakeRouter::PeerClosed(int connection) const {
  Peer* peer = state_->At(connection);
  if (peer == nullptr) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return peer->closed;
}

bool FakeRouter::SendBytes(int connection, const std::string& bytes) {
  Peer* peer = state_->At(connection);
  if (peer == nullptr) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (peer->closed) return false;
  return peer->connection.WriteAll(bytes.data(), static_cast<int>(bytes.size()));
}

bool FakeRouter::SendFrame(int connection, const std::string& payload) {
  return SendBytes(connection, Frame(payload));
}

void FakeRouter::CloseConnection(int connection) {
  Peer* peer = state_->At(connection);
  if (peer == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    peer->closed = true;
  }
  if (peer->reader.joinable() && peer->reader.get_id() != std::this_thread::get_id()) {
    peer->reader.join();
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  peer->connection.Close();
}

std::string FakeRouter::Frame(const std::string& payload) {
  return "\n" + std::to_string(payload.size()) + "\n" + payload;
}

}  // namespace Tavrin::test
