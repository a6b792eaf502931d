/*
 * Listens on loopback and runs one acceptor thread plus one reader thread per accepted connection.
 * The acceptor puts a Peer for each connection into State::peers; the Peer's reader collects
 * bytes, cuts frames out of them and either hands the payloads to the observer or stores them
 * under State::mutex. Peers stay in the list after they close, so an index and a Peer pointer
 * remain good while State lives, across restarts too. Shutdown has a fixed order: the acceptor
 * ends first, then each reader is joined, then its connection is closed.
 */
#include "tests/support/FakeRouter.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/Mutex.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "tests/support/TestSupport.h"

namespace Tavrin::test {

namespace {

// How often the reader and acceptor threads look at their flags; a test helper's poll.
constexpr int kPollMs = 20;
// Longer lengths are not taken for a frame header: no test sends frames of a terabyte.
constexpr std::size_t kMaxLengthDigits = 12;

// One accepted connection with its reader thread. The reader's end and State::Close both close the
// connection and set `closed` under write_mutex, so a sender that holds the mutex and finds
// `closed` false has an open connection for its whole write.
struct Peer {
  plat::Connection connection;
  plat::Mutex write_mutex;  // one writer at a time; the connection closes under it
  std::atomic<bool> stop{false};
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> bytes{0};
  // Raised only after a payload has been stored or the observer has returned from it, so a test
  // that waited for this count can rely on the result being there.
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> unframed{0};  // set when the reader ends
  std::string raw;                       // guarded by State::mutex (not the peer's own)
  std::vector<std::string> payloads;     // guarded by State::mutex (not the peer's own)
  std::thread reader;
};

// Takes every complete frame out of the front of `pending` into `out` and drops the bytes it
// used. Bytes before a header are skipped, the way a tolerant reader would.
void CutFrames(std::string* pending, std::vector<std::string>* out) {
  // `used` marks the end of what may be dropped. For "\n7\n{\"a\":1}" the newlines are at 0 and 2,
  // the length is 7, the payload starts at 3 and `used` becomes 10. Newlines inside a payload do
  // no harm, because the search resumes after it.
  std::size_t used = 0;
  for (;;) {
    const std::size_t start = pending->find('\n', used);
    if (start == std::string::npos) {
      used = pending->size();
      break;
    }
    // Bytes before the newline are given up here, but the newline itself is kept: if the header or
    // payload is still incomplete, the next call starts again from it.
    used = start;
    const std::size_t end = pending->find('\n', start + 1);
    if (end == std::string::npos) break;
    const std::string digits = pending->substr(start + 1, end - start - 1);
    // The limit on digits also keeps std::stoull below from throwing on a number too large for it.
    if (digits.empty() || digits.size() > kMaxLengthDigits ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      // The second newline is kept, since it may open the real header. In "\nab\n2\nhi" the text
      // "ab" is refused, `used` becomes 3, and the next round reads length 2 and payload "hi".
      used = end;
      continue;
    }
    const std::size_t length = std::stoull(digits);
    // `end` is a valid index, so end + 1 is at most the size and the subtraction cannot wrap. A
    // length of 0 passes and gives an empty payload.
    if (pending->size() - (end + 1) < length) break;
    out->push_back(pending->substr(end + 1, length));
    used = end + 1 + length;
  }
  pending->erase(0, used);
}

}  // namespace

// What the threads share. They hold plain pointers to it, so Stop has to join them before it goes;
// the destructor of FakeRouter calls Stop for that.
struct FakeRouter::State {
  mutable plat::Mutex mutex;
  plat::Listener listener;
  std::uint16_t port = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> reading{true};
  Observer observer;  // set before the traffic; read by the readers
  std::thread acceptor;
  std::vector<std::unique_ptr<Peer>> peers TAVRIN_GUARDED_BY(mutex);  // entries never removed

  // The pointer may be used after the lock is released: entries are not removed, and each Peer has
  // its own allocation, so growth of the vector does not move it. An index out of range gives
  // null.
  Peer* At(int index) const {
    plat::MutexLock lock(mutex);
    if (index < 0 || static_cast<std::size_t>(index) >= peers.size()) return nullptr;
    return peers[static_cast<std::size_t>(index)].get();
  }

  void Read(Peer* peer, int index) {
    std::vector<char> chunk(65536);
    std::string pending;
    std::vector<std::string> frames;
    while (!peer->stop.load()) {
      if (!reading.load()) {
        plat::SleepMs(kPollMs);
        continue;
      }
      // The short timeout brings the loop back to look at `stop` and `reading` even when the peer
      // sends nothing.
      const int n = peer->connection.Read(chunk.data(), static_cast<int>(chunk.size()), kPollMs);
      if (n == plat::Connection::kTimedOut) continue;
      if (n <= 0) break;  // closed or failed
      peer->bytes += static_cast<std::uint64_t>(n);
      pending.append(chunk.data(), static_cast<std::size_t>(n));
      frames.clear();
      CutFrames(&pending, &frames);
      // The observer runs without State::mutex held, so it may call back into the router, for
      // instance to send an answer or read a count.
      if (observer) {
        for (const std::string& payload : frames) {
          observer(index, payload);
          ++peer->count;
        }
        continue;
      }
      plat::MutexLock lock(mutex);
      peer->raw.append(chunk.data(), static_cast<std::size_t>(n));
      for (std::string& payload : frames) peer->payloads.push_back(std::move(payload));
      peer->count += frames.size();
    }
    // Holds only the unfinished frame, as CutFrames has dropped everything before it: "\n9\nabc"
    // leaves 6. It is set before `closed` below, so a test that sees the peer's own close can then
    // read the final number.
    peer->unframed = pending.size();
    // The peer is gone: its descriptor goes now, not only when the router stops.
    plat::MutexLock lock(peer->write_mutex);
    peer->connection.Close();
    peer->closed = true;
  }

  void Accept() {
    while (running.load()) {
      plat::Connection connection = listener.Accept(kPollMs);
      if (!connection.Valid()) continue;
      // Held until the reader thread is assigned, so At cannot hand out a Peer whose `reader` is
      // still being set.
      plat::MutexLock lock(mutex);
      auto peer = std::make_unique<Peer>();
      peer->connection = std::move(connection);
      Peer* raw = peer.get();
      const int index = static_cast<int>(peers.size());
      peers.push_back(std::move(peer));
      raw->reader = std::thread([this, raw, index] { Read(raw, index); });
    }
  }

  // The reader takes write_mutex as it ends, so it is joined before the mutex is taken here; the
  // other way round both would wait for ever. When the observer closes its own connection, this
  // runs on the reader thread, which cannot join itself; the thread stays joinable and a later
  // Stop joins it.
  static void Close(Peer* peer) {
    peer->stop = true;
    if (peer->reader.joinable() && peer->reader.get_id() != std::this_thread::get_id()) {
      peer->reader.join();
    }
    plat::MutexLock lock(peer->write_mutex);
    peer->connection.Close();
    peer->closed = true;
  }
};

FakeRouter::FakeRouter()
    : state_(std::make_shared<State>()), sockets_started_(plat::StartSockets().ok()) {}

FakeRouter::~FakeRouter() {
  Stop();
  if (sockets_started_) plat::EndSockets();
}

// Stopping first lets a running router be started again. The port is kept after Stop, so Port()
// still gives it for a restart. `running` must be true before the acceptor starts, or its loop
// would end at once.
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
  // Once the acceptor is joined no Peer can be added, so the list copied below is complete.
  if (state_->acceptor.joinable()) state_->acceptor.join();
  state_->listener.Close();
  // The pointers are copied so that the mutex is free during the joins: a reader may need it to
  // store its last frames before it can end.
  std::vector<Peer*> peers;
  {
    plat::MutexLock lock(state_->mutex);
    for (auto& peer : state_->peers) peers.push_back(peer.get());
  }
  for (Peer* peer : peers) State::Close(peer);
}

std::uint16_t FakeRouter::Port() const { return state_->port; }

std::string FakeRouter::Address() const { return "tcp://127.0.0.1:" + std::to_string(Port()); }

void FakeRouter::SetObserver(Observer observer) { state_->observer = std::move(observer); }

void FakeRouter::SetReading(bool reading) { state_->reading = reading; }

int FakeRouter::Connections() const {
  plat::MutexLock lock(state_->mutex);
  return static_cast<int>(state_->peers.size());
}

bool FakeRouter::WaitConnections(int count, int limit_ms) const {
  return WaitUntil([&] { return Connections() >= count; }, limit_ms);
}

std::string FakeRouter::RawBytes(int connection) const {
  Peer* peer = state_->At(connection);
  if (peer == nullptr) return std::string();
  plat::MutexLock lock(state_->mutex);
  return peer->raw;
}

std::uint64_t FakeRouter::BytesReceived(int connection) const {
  Peer* peer = state_->At(connection);
  return peer != nullptr ? peer->bytes.load() : 0;
}

std::vector<std::string> FakeRouter::Payloads(int connection) const {
  Peer* peer = state_->At(connection);
  if (peer == nullptr) return {};
  plat::MutexLock lock(state_->mutex);
  return peer->payloads;
}

std::size_t FakeRouter::PayloadCount(int connection) const {
  Peer* peer = state_->At(connection);
  return peer != nullptr ? peer->count.load() : 0;
}

bool FakeRouter::WaitPayloads(int connection, std::size_t count, int limit_ms) const {
  return WaitUntil([&] { return PayloadCount(connection) >= count; }, limit_ms);
}

bool FakeRouter::PeerClosed(int connection) const {
  Peer* peer = state_->At(connection);
  return peer != nullptr && peer->closed.load();
}

std::size_t FakeRouter::UnframedBytes(int connection) const {
  Peer* peer = state_->At(connection);
  return peer != nullptr ? peer->unframed.load() : 0;
}

bool FakeRouter::SendBytes(int connection, const std::string& bytes) {
  Peer* peer = state_->At(connection);
  if (peer == nullptr) return false;
  plat::MutexLock lock(peer->write_mutex);
  // Looked at under write_mutex, because the connection is closed under it. `stop` refuses a send
  // as soon as closing has begun, before `closed` is set.
  if (peer->stop.load() || peer->closed.load()) return false;
  return peer->connection.WriteAll(bytes.data(), static_cast<int>(bytes.size()));
}

bool FakeRouter::SendFrame(int connection, const std::string& payload) {
  return SendBytes(connection, Frame(payload));
}

void FakeRouter::CloseConnection(int connection) {
  if (Peer* peer = state_->At(connection)) State::Close(peer);
}

// The length counts bytes, not characters: "hi" becomes "\n2\nhi", and an empty payload "\n0\n".
std::string FakeRouter::Frame(const std::string& payload) {
  return "\n" + std::to_string(payload.size()) + "\n" + payload;
}

}  // namespace Tavrin::test
