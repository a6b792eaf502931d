#include "platform/Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/Mutex.h"
#include "platform/posix/PosixError.h"
#include "platform/posix/Reactor.h"

namespace Tavrin::plat {

namespace {

// One queued write: the connect data (which completes the connect record) or a send.
struct PendingWrite {
  const char* data = nullptr;
  std::uint32_t length = 0;
  std::uint32_t done = 0;
  IoRecord* record = nullptr;
  HeldSendFinish finish = nullptr;  // see Send
};

// A held send written whole, to be finished by the thread that wrote it once it has let go of
// the socket.
struct FinishedWrite {
  IoRecord* record;
  HeldSendFinish finish;
};

void FinishAll(const std::vector<FinishedWrite>& finished) {
  for (const FinishedWrite& write : finished) write.finish(write.record);
}

enum class Phase { kIdle, kConnecting, kConnected };

// What the emulation knows of one socket. A side's lock is held while an operation of that
// side is tried, so that an edge the reactor reports meanwhile waits and then finds the
// operation registered. The sending side (the connect and the writes) and the receiving side
// have a lock each, so that a receive never waits for a send in progress, nor a send for a
// receive. What both sides read is written only with both locks held, send_mutex first.
struct SocketState : std::enable_shared_from_this<SocketState> {
  std::mutex send_mutex;
  std::mutex receive_mutex;
  int fd = -1;                         // both: written at close
  std::shared_ptr<Reactor> reactor;    // both: set by AttachSocket
  std::uintptr_t key = 0;              // both
  std::uint64_t watch_id = 0;          // both: the id the reactor reports it by
  bool watching_writes = true;         // send_mutex: epoll reports room to write
  Phase phase = Phase::kIdle;          // both
  IoRecord* connect_record = nullptr;  // send_mutex: a connect is pending
  PendingWrite connect_data;           // send_mutex: written once connected
  std::deque<PendingWrite> writes;     // send_mutex, in issue order
  const void* held_by = nullptr;       // send_mutex: the batch that last held a write
  IoRecord* receive_record = nullptr;  // receive_mutex: a receive is pending
  char* receive_buffer = nullptr;      // receive_mutex
  std::uint32_t receive_length = 0;    // receive_mutex
};

// Which of a socket's locks an operation takes.
enum class Side { kSend, kReceive, kBoth };

// Sockets by handle. Handles count up from 1 and are never reused, so a stale handle finds
// nothing instead of another socket. The table exists only while sockets do: a module that is
// unloaded after closing its sockets leaves nothing behind. The mutex and the counter need no
// destruction, so they stay usable in any order of static clean-up.
using SocketTable = std::unordered_map<SocketHandle, std::shared_ptr<SocketState>>;
Mutex g_sockets_mutex;
SocketTable* g_sockets TAVRIN_GUARDED_BY(g_sockets_mutex) = nullptr;  // null while empty
SocketHandle g_next_socket TAVRIN_GUARDED_BY(g_sockets_mutex) = 1;

std::shared_ptr<SocketState> Find(SocketHandle socket) {
  MutexLock lock(g_sockets_mutex);
  if (g_sockets == nullptr) return nullptr;
  auto it = g_sockets->find(socket);
  return it == g_sockets->end() ? nullptr : it->second;
}

SocketHandle Register(std::shared_ptr<SocketState> state) {
  MutexLock lock(g_sockets_mutex);
  if (g_sockets == nullptr) g_sockets = new SocketTable();
  SocketHandle socket = g_next_socket++;
  g_sockets->emplace(socket, std::move(state));
  return socket;
}

std::shared_ptr<SocketState> Unregister(SocketHandle socket) {
  MutexLock lock(g_sockets_mutex);
  if (g_sockets == nullptr) return nullptr;
  auto it = g_sockets->find(socket);
  if (it == g_sockets->end()) return nullptr;
  std::shared_ptr<SocketState> state = std::move(it->second);
  g_sockets->erase(it);
  if (g_sockets->empty()) {
    delete g_sockets;
    g_sockets = nullptr;
  }
  return state;
}

Completion Done(const SocketState& state, IoRecord* record, std::uint32_t bytes, int error) {
  Completion completion;
  completion.ok = error == 0;
  completion.bytes = bytes;
  completion.key = state.key;
  completion.record = record;
  completion.error = PosixError(error);
  return completion;
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// A pending connect: finished, failed or still under way. Requires: both locks held.
void DriveConnect(SocketState& state, std::vector<Completion>* out) {
  int error = 0;
  socklen_t size = sizeof(error);
  if (getsockopt(state.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error == 0) {
    sockaddr_in peer{};
    socklen_t peer_size = sizeof(peer);
    if (getpeername(state.fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
      if (errno == ENOTCONN) return;  // not yet: an early edge of the unconnected socket
      error = errno;
    }
  }
  if (error != 0) {
    out->push_back(Done(state, state.connect_record, 0, error));
    state.connect_record = nullptr;
    state.phase = Phase::kIdle;
    return;
  }
  state.phase = Phase::kConnected;
  SetNoDelay(state.fd);
  // The connect data goes out before anything sent later.
  state.writes.push_front(state.connect_data);
  state.connect_record = nullptr;
}

// Room to write is watched for only while a connect or a write waits for it. Requires:
// send_mutex held.
void WatchWrites(SocketState& state, bool writes) {
  if (state.watching_writes == writes || !state.reactor || state.fd < 0) return;
  if (state.reactor->WatchWrites(state.fd, state.watch_id, writes).ok()) {
    state.watching_writes = writes;
  }
}

// The writing itself, for DriveWrites.
void WriteQueued(SocketState& state, std::vector<Completion>* out,
                 std::vector<FinishedWrite>* finished) {
  constexpr std::size_t kGather = 64;
  iovec parts[kGather];
  while (!state.writes.empty()) {
    std::size_t count = 0;
    for (auto it = state.writes.begin(); it != state.writes.end() && count < kGather; ++it) {
      parts[count].iov_base = const_cast<char*>(it->data + it->done);
      parts[count].iov_len = it->length - it->done;
      ++count;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t n = sendmsg(state.fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      int error = errno;
      for (const PendingWrite& failed : state.writes) {
        out->push_back(Done(state, failed.record, failed.done, error));
      }
      state.writes.clear();
      return;
    }
    // What was written finishes writes from the front; the last one may stay part done.
    auto left = static_cast<std::size_t>(n);
    while (!state.writes.empty()) {
      PendingWrite& write = state.writes.front();
      const std::size_t rest = write.length - write.done;
      if (left < rest) {
        write.done += static_cast<std::uint32_t>(left);
        break;
      }
      left -= rest;
      if (write.finish != nullptr) {
        finished->push_back(FinishedWrite{write.record, write.finish});
      } else {
        out->push_back(Done(state, write.record, write.length, 0));
      }
      state.writes.pop_front();
    }
  }
}

// Writes what the socket takes, several queued writes per call; completes each write once all
// of it is out, except that a write whole out that has its own finish (a held send) is listed in
// `finished` instead, for the caller to finish once it has let go of the socket. Whichever
// thread writes a held send (its batch's flush, a later send on the socket, the reactor once
// there is room) finishes it so. Requires: send_mutex held.
void DriveWrites(SocketState& state, std::vector<Completion>* out,
                 std::vector<FinishedWrite>* finished) {
  WriteQueued(state, out, finished);
  // What the socket did not take waits for room to be reported.
  WatchWrites(state, !state.writes.empty());
}

// Requires: receive_mutex held.
void DriveReceive(SocketState& state, std::vector<Completion>* out) {
  if (state.fd < 0 || state.phase != Phase::kConnected || state.receive_record == nullptr) {
    return;
  }
  for (;;) {
    ssize_t n = recv(state.fd, state.receive_buffer, state.receive_length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    int error = n < 0 ? errno : 0;
    out->push_back(
        Done(state, state.receive_record, n < 0 ? 0 : static_cast<std::uint32_t>(n), error));
    state.receive_record = nullptr;
    return;
  }
}

// Requires: both locks held.
void Drive(SocketState& state, std::vector<Completion>* out, std::vector<FinishedWrite>* finished) {
  if (state.fd < 0) return;  // closed meanwhile
  if (state.phase == Phase::kConnecting) DriveConnect(state, out);
  if (state.phase != Phase::kConnected) return;
  DriveWrites(state, out, finished);
  DriveReceive(state, out);
}

// Called with the lock of the side that completed held, so that the completions of one side
// reach the queue in the order they happened (the queue's own lock is a leaf).
void Deliver(const std::shared_ptr<Reactor>& reactor, const std::vector<Completion>& done) {
  if (!reactor) return;
  reactor->Queue(done.data(), done.size());
}

// Runs `start` under the locks of `side`, then drives what `drive` takes on and queues what
// completed, except what `keep` takes out of it first; the held sends written whole are
// finished after the locks are let go.
template <typename Start, typename Keep = void (*)(std::vector<Completion>*)>
SysError Operate(
    SocketHandle socket, Side side, Start start,
    void (*drive)(SocketState&, std::vector<Completion>*, std::vector<FinishedWrite>*),
    Keep keep = [](std::vector<Completion>*) {}) {
  std::shared_ptr<SocketState> state = Find(socket);
  if (!state) return PosixError(EBADF);
  std::vector<Completion> done;
  std::vector<FinishedWrite> finished;
  std::unique_lock<std::mutex> send_lock(state->send_mutex, std::defer_lock);
  std::unique_lock<std::mutex> receive_lock(state->receive_mutex, std::defer_lock);
  if (side != Side::kReceive) send_lock.lock();
  if (side != Side::kSend) receive_lock.lock();
  if (!state->reactor || state->fd < 0) return PosixError(EBADF);
  SysError result = start(*state, &done);
  if (result.ok_or_pending()) drive(*state, &done, &finished);
  keep(&done);
  Deliver(state->reactor, done);
  if (!finished.empty()) {
    if (receive_lock.owns_lock()) receive_lock.unlock();
    if (send_lock.owns_lock()) send_lock.unlock();
    FinishAll(finished);
  }
  return result;
}

}  // namespace

// The sockets whose sends a batch holds.
struct SendBatch::Held {
  std::vector<std::shared_ptr<SocketState>> sockets;
  int count = 0;
  Held* made_before = nullptr;  // the batch made earlier on the same thread, if any
};

namespace {

// The batch that holds the calling thread's sends, if any (see SendBatch::Holding). Trivially
// destructible, so that a thread outliving the module leaves nothing of it to run.
thread_local SendBatch::Held* t_held = nullptr;
// The batches made on the calling thread, newest first (see SendBatch::FlushThisThread).
thread_local SendBatch::Held* t_made = nullptr;

// Lists the socket with this thread's batch instead of writing. A socket that two threads'
// batches hold is in both lists, and either one's turn writes everything queued.
// Requires: send_mutex held; a batch on this thread.
void HoldWrites(SocketState& state, std::vector<Completion>*, std::vector<FinishedWrite>*) {
  if (state.held_by == t_held) return;
  state.held_by = t_held;
  t_held->sockets.push_back(state.shared_from_this());
}

void WriteHeld(SendBatch::Held& held) {
  std::vector<std::shared_ptr<SocketState>> sockets;
  sockets.swap(held.sockets);
  held.count = 0;
  std::vector<FinishedWrite> finished;
  for (const std::shared_ptr<SocketState>& state : sockets) {
    std::vector<Completion> done;
    std::lock_guard<std::mutex> lock(state->send_mutex);
    if (state->held_by == &held) state->held_by = nullptr;
    if (state->fd < 0 || state->phase != Phase::kConnected) continue;  // closed meanwhile
    DriveWrites(*state, &done, &finished);
    Deliver(state->reactor, done);
  }
  // Finished outside the sockets' locks: a finish may send again.
  FinishAll(finished);
}

}  // namespace

bool SendBatchHolds() { return true; }

bool PostedSendsStayInOrder() { return true; }

bool SendsCanFinishAtOnce() { return true; }

SendBatch::SendBatch() : held_(std::make_unique<Held>()) {
  held_->made_before = t_made;
  t_made = held_.get();
}

SendBatch::~SendBatch() {
  Flush();
  t_made = held_->made_before;
}

void SendBatch::Flush() {
  if (!held_->sockets.empty()) WriteHeld(*held_);
}

void SendBatch::FlushThisThread() {
  for (Held* held = t_made; held != nullptr; held = held->made_before) {
    if (!held->sockets.empty()) WriteHeld(*held);
  }
}

SendBatch::Holding::Holding(SendBatch* batch) : previous_(t_held) {
  if (batch != nullptr) t_held = batch->held_.get();
}

SendBatch::Holding::~Holding() { t_held = static_cast<SendBatch::Held*>(previous_); }

void HandleSocketReady(std::uint64_t id, std::uint32_t events) {
  std::shared_ptr<SocketState> state = Find(static_cast<SocketHandle>(id));
  if (!state) return;
  std::vector<Completion> done;
  // Room to write, a finished connect or a failure: the sending side.
  if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
    std::vector<FinishedWrite> finished;
    {
      std::lock_guard<std::mutex> lock(state->send_mutex);
      if (state->phase == Phase::kConnecting) {
        std::lock_guard<std::mutex> receive_lock(state->receive_mutex);
        DriveConnect(*state, &done);
      }
      if (state->fd >= 0 && state->phase == Phase::kConnected) {
        DriveWrites(*state, &done, &finished);
      }
      Deliver(state->reactor, done);
      done.clear();
    }
    FinishAll(finished);
  }
  // Data, the peer's end of it or a failure: the receiving side.
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) {
    std::lock_guard<std::mutex> lock(state->receive_mutex);
    DriveReceive(*state, &done);
    Deliver(state->reactor, done);
  }
}

SysError AttachSocket(SocketHandle socket, const std::shared_ptr<Reactor>& reactor,
                      std::uintptr_t key) {
  std::shared_ptr<SocketState> state = Find(socket);
  if (!state) return PosixError(EBADF);
  std::lock_guard<std::mutex> lock(state->send_mutex);
  std::lock_guard<std::mutex> receive_lock(state->receive_mutex);
  if (state->reactor) return PosixError(EINVAL);
  SysError error = reactor->Watch(state->fd, socket);
  if (!error.ok()) return error;
  state->watch_id = socket;
  state->watching_writes = true;
  state->reactor = reactor;
  state->key = key;
  return SysError::Ok();
}

SysError StartSockets() { return SysError::Ok(); }
void EndSockets() {}

struct SocketExtensions::Impl {};
SocketExtensions::SocketExtensions() : impl_(std::make_unique<Impl>()) {}
SocketExtensions::~SocketExtensions() = default;
SysError SocketExtensions::Load(SocketHandle /*socket*/, SocketExtension /*which*/) {
  return SysError::Ok();
}
bool SocketExtensions::Loaded(SocketExtension /*which*/) const { return true; }

SysError CreateTcpSocket(SocketHandle* socket) {
  *socket = kInvalidSocket;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return PosixError(errno);
  auto state = std::make_shared<SocketState>();
  state->fd = fd;
  *socket = Register(std::move(state));
  return SysError::Ok();
}

SysError BindLoopback(SocketHandle socket, std::uint16_t port) {
  std::shared_ptr<SocketState> state = Find(socket);
  if (!state) return PosixError(EBADF);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(state->fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return PosixError(errno);
  }
  return SysError::Ok();
}

SysError LocalPort(SocketHandle socket, std::uint16_t* port) {
  std::shared_ptr<SocketState> state = Find(socket);
  if (!state) return PosixError(EBADF);
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (getsockname(state->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return PosixError(errno);
  }
  *port = ntohs(address.sin_port);
  return SysError::Ok();
}

SysError ConnectWithData(const SocketExtensions& /*extensions*/, SocketHandle socket,
                         std::uint32_t address_host_order, std::uint16_t port, const char* data,
                         std::uint32_t length, IoRecord* record) {
  if (address_host_order == 0) return PosixError(EADDRNOTAVAIL);
  return Operate(
      socket, Side::kBoth,
      [&](SocketState& state, std::vector<Completion>* done) {
        if (state.phase != Phase::kIdle) return PosixError(EISCONN);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(address_host_order);
        // A connect reports its end as room to write.
        WatchWrites(state, true);
        state.connect_data = PendingWrite{data, length, 0, record};
        state.connect_record = record;
        state.phase = Phase::kConnecting;
        int result = connect(state.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        if (result != 0 && errno == ECONNABORTED) {
          // Linux answers the first connect after a failed one with ECONNABORTED, which only
          // resets the socket's state; the next call starts the new attempt.
          result = connect(state.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        }
        if (result == 0 || errno == EINPROGRESS) return PosixError(EINPROGRESS);
        int error = errno;
        state.phase = Phase::kIdle;
        state.connect_record = nullptr;
        if (error != ECONNREFUSED) return PosixError(error);
        // A refusal the kernel knew at once still arrives as a completion, as on Windows.
        done->push_back(Done(state, record, 0, error));
        return PosixError(EINPROGRESS);
      },
      Drive);
}

SysError Receive(SocketHandle socket, char* buffer, std::uint32_t length, IoRecord* record) {
  return Operate(
      socket, Side::kReceive,
      [&](SocketState& state, std::vector<Completion>*) {
        if (state.phase != Phase::kConnected) return PosixError(ENOTCONN);
        if (state.receive_record != nullptr) return PosixError(EALREADY);
        state.receive_record = record;
        state.receive_buffer = buffer;
        state.receive_length = length;
        return PosixError(EINPROGRESS);
      },
      [](SocketState& state, std::vector<Completion>* out, std::vector<FinishedWrite>*) {
        DriveReceive(state, out);  // a receive writes nothing, so it finishes no held send
      });
}

SysError Send(SocketHandle socket, const char* data, std::uint32_t length, IoRecord* record,
              bool* done_at_once, HeldSendFinish finish_held) {
  if (done_at_once != nullptr) *done_at_once = false;
  // Only the writes are driven (a pending receive is the reactor's to complete, on a worker),
  // or, inside a batch, held for it.
  const bool held = t_held != nullptr;
  SysError result = Operate(
      socket, Side::kSend,
      [&](SocketState& state, std::vector<Completion>*) {
        if (state.phase != Phase::kConnected) return PosixError(ENOTCONN);
        state.writes.push_back(PendingWrite{data, length, 0, record, held ? finish_held : nullptr});
        return PosixError(EINPROGRESS);
      },
      held ? HoldWrites : DriveWrites,
      [&](std::vector<Completion>* done) {
        // This send went last into the writes, so its completion, when it has one now, is the
        // last one; the earlier writes' completions still go to the port.
        if (done_at_once == nullptr || done->empty()) return;
        const Completion& last = done->back();
        if (last.record != record || !last.ok) return;
        done->pop_back();
        *done_at_once = true;
      });
  if (held && result.ok_or_pending() && ++t_held->count >= kSendBatchLimit) WriteHeld(*t_held);
  if (done_at_once != nullptr && *done_at_once) return SysError::Ok();
  return result;
}

bool ProbeAlive(SocketHandle socket) {
  std::shared_ptr<SocketState> state = Find(socket);
  if (!state) return false;
  // One call where a zero-byte send takes two (the pending error, then the send): the
  // connection's state, whose first byte is all that is asked for. A zero-byte send succeeds
  // in just these two states; a reset, a failure or a shutdown of ours leaves them.
  tcp_info info{};
  socklen_t size = sizeof(info.tcpi_state);
  if (getsockopt(state->fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  return info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_CLOSE_WAIT;
}

void ShutdownSocket(SocketHandle socket) {
  std::shared_ptr<SocketState> state = Find(socket);
  if (state) shutdown(state->fd, SHUT_RDWR);
}

void CloseSocket(SocketHandle socket) {
  std::shared_ptr<SocketState> state = Unregister(socket);
  if (!state) return;
  std::vector<Completion> done;
  std::shared_ptr<Reactor> reactor;
  {
    std::lock_guard<std::mutex> lock(state->send_mutex);
    std::lock_guard<std::mutex> receive_lock(state->receive_mutex);
    reactor = state->reactor;
    if (state->connect_record != nullptr) {
      done.push_back(Done(*state, state->connect_record, 0, ECANCELED));
    }
    for (const PendingWrite& write : state->writes) {
      done.push_back(Done(*state, write.record, write.done, ECANCELED));
    }
    if (state->receive_record != nullptr) {
      done.push_back(Done(*state, state->receive_record, 0, ECANCELED));
    }
    state->connect_record = nullptr;
    state->receive_record = nullptr;
    state->writes.clear();
    if (reactor) reactor->Unwatch(state->fd);
    close(state->fd);
    state->fd = -1;
    Deliver(reactor, done);
  }
}

}  // namespace Tavrin::plat
