#include "framework/transport/TransChannelPrivate.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <thread>

#include "hostlog/LogBinding.h"
#include "log/Log.h"
#include "platform/ModuleThreads.h"
#include "platform/Process.h"

namespace Tavrin {

namespace {

// The host library's port for each new socket, through the module's binding to it.
using hostlog::AssignPort;

constexpr char kSource[] = "TransChannelPrivate";
constexpr int kRetryPauseMs = 1000;
constexpr int kPopWaitMs = 500;
constexpr int kSocketRebuildAttempts = 10;
constexpr int kRebuildPauseMs = 50;
// A bound on taking new ports while each is in use, so a full port range cannot hang a connect.
constexpr int kBindAttempts = 100;

std::atomic<int> g_channel_counter{0};

// Set on a thread that must never wait for room to send (DoSend).
thread_local bool t_never_waits_for_room = false;

int AsInt(plat::SocketHandle socket) { return static_cast<int>(socket); }

}  // namespace

TransChannelPrivate::TransChannelPrivate(TransContextPrivate* context,
                                         const std::atomic<bool>* stop_flag)
    : stop_flag_(stop_flag),
      context_(context),
      receive_(plat::Receive),
      id_(++g_channel_counter),
      framing_stream_(&framing_) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransChannelPrivate::TransChannelPrivate");
  record_.Clear();
  recv_buffer_ = static_cast<char*>(std::calloc(kRecvBufferSize, 1));
  queue_event_ = std::make_unique<plat::Event>();
  Socket();
  TAVRIN_TRACE_END(trace, "Socket=%d", AsInt(CurrentSocket()));
}

TransChannelPrivate::~TransChannelPrivate() {
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransChannelPrivate::~TransChannelPrivate");
  Stop();
  Close();
  {
    // A retry thread inside its loop holds this lock; Stop already waited for all of them.
    plat::MutexLock lock(connect_mutex_);
  }
  plat::MutexLock lock(queue_mutex_);
  queue_.clear();
  taken_.clear();
  // Freed only now: after Close the context may still drain a receive that was posted into it.
  std::free(recv_buffer_);
  recv_buffer_ = nullptr;
}

void TransChannelPrivate::AddName(const char* name) {
  std::string wanted = name != nullptr ? name : "";
  std::istringstream parts(names_);
  for (std::string part; std::getline(parts, part, '|');) {
    if (part == wanted) return;
  }
  if (!names_.empty()) names_ += '|';
  names_ += wanted;
}

plat::SocketHandle TransChannelPrivate::CurrentSocket() const {
  plat::ReaderLock lock(socket_mutex_);
  return socket_;
}

bool TransChannelPrivate::SocketAlive() {
  plat::ReaderLock lock(socket_mutex_);
  return socket_ != 0 && socket_ != plat::kInvalidSocket && plat::ProbeAlive(socket_);
}

bool TransChannelPrivate::ContinueSend(IoContext* record) {
  plat::ReaderLock lock(socket_mutex_);
  if (socket_ == 0 || socket_ == plat::kInvalidSocket) return false;
  const plat::SysError error =
      plat::Send(socket_, record->buffer.buf + record->written,
                 record->buffer.len - record->written, &record->overlapped);
  return error.ok_or_pending();
}

bool TransChannelPrivate::Socket() {
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransChannelPrivate::Socket");
  plat::WriterLock lock(socket_mutex_);
  TAVRIN_LOG_INFO(kSource, "Tavrin::TransChannelPrivate::Socket", "Socket = %d", AsInt(socket_));
  if (socket_ != 0) {
    TAVRIN_TRACE_END(trace, "Socket=%d", AsInt(socket_));
    return true;
  }
  plat::SysError error = plat::CreateTcpSocket(&socket_);
  if (!error.ok()) {
    TAVRIN_LOG_ERROR(kSource, "Tavrin::TransChannelPrivate::Socket", "WSASocket() failed: %d",
                     error.code);
    TAVRIN_TRACE_END(trace, "Return: False");
    return false;
  }
  error = context_->Port().Associate(socket_, reinterpret_cast<std::uintptr_t>(this));
  if (!error.ok()) {
    TAVRIN_LOG_ERROR(kSource, "Tavrin::TransChannelPrivate::Socket",
                     "CreateIoCompletionPort() failed: %d", error.code);
    TAVRIN_TRACE_END(trace, "Return: False");
    return false;
  }
  TAVRIN_TRACE_END(trace, "Socket=%d", AsInt(socket_));
  return true;
}

bool TransChannelPrivate::Connect(const char* address) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransChannelPrivate::Connect");
  if (address != nullptr) address_ = address;
  auto port = static_cast<std::uint16_t>(AssignPort());
  plat::SocketHandle socket = CurrentSocket();
  TAVRIN_LOG_INFO(kSource, "Tavrin::TransChannelPrivate::Connect", "Socket=%d|AssignPort=%d",
                  AsInt(socket), static_cast<int>(port));
  (void)BindLoopback(socket, port);
  bool result = DoConnect(address_);
  TAVRIN_TRACE_END(trace, result ? "Return: True" : "Return: False");
  return result;
}

bool TransChannelPrivate::BindLoopback(plat::SocketHandle socket, std::uint16_t port) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransChannelPrivate::BindLoopback");
  plat::SysError error;
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    error = context_->BindLoopback(socket, port);
    if (error.ok()) {
      plat::WriterLock lock(socket_mutex_);
      if (socket_ == socket) rebind_ = false;
      return true;
    }
    if (error.kind != plat::ErrorKind::kAddressInUse) break;
    port = static_cast<std::uint16_t>(AssignPort());
  }
  // For instance a port inside a range the system keeps for itself (10013). The socket stays
  // unbound, and a connect on it would fail the same way at every retry.
  TAVRIN_LOG_ERROR(kSource, "Tavrin::TransChannelPrivate::BindLoopback", "bind() failed: %d",
                   error.code);
  plat::WriterLock lock(socket_mutex_);
  if (socket_ == socket) {
    // An invalid socket (its creation failed) is made anew as well.
    if (socket_ != 0 && socket_ != plat::kInvalidSocket) plat::CloseSocket(socket_);
    socket_ = 0;
    rebind_ = true;
  }
  return false;
}

bool TransChannelPrivate::RebindIfNeeded() {
  {
    plat::ReaderLock lock(socket_mutex_);
    if (!rebind_) return true;
  }
  if (Stopping() || !Socket()) return false;
  auto port = static_cast<std::uint16_t>(AssignPort());
  plat::SocketHandle socket = CurrentSocket();
  TAVRIN_LOG_INFO(kSource, "Tavrin::TransChannelPrivate::DoConnect", "Socket=%d|AssignPort=%d",
                  AsInt(socket), static_cast<int>(port));
  return BindLoopback(socket, port);
}

bool TransChannelPrivate::DoConnect(const std::string& address) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransChannelPrivate::DoConnect");
  TAVRIN_LOG_INFO(kSource, "Tavrin::TransChannelPrivate::DoConnect", "socket=%d|addr=%s",
                  AsInt(CurrentSocket()), address.c_str());
  AddressInfo info = ParseAddress(address);
  if (info.kind != 1 && info.kind != 2) {
    TAVRIN_LOG_ERROR(kSource, "Tavrin::TransChannelPrivate::DoConnect",
                     "Connect() address format error.");
    TAVRIN_TRACE_END(trace, "Return: False");
    return false;
  }
  bool started = StartRetryThread(info);
  TAVRIN_TRACE_END(trace, started ? "Return: True" : "Return: False");
  return started;
}

bool TransChannelPrivate::StartRetryThread(const AddressInfo& info) {
  std::vector<RetryThread> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::uint32_t thread_id = 0;
  {
    plat::MutexLock lock(threads_mutex_);
    if (stopping_) return false;
    if (Stopping()) {
      // The module may be unloading: a thread started now could not even begin until the
      // unload is over (win32), and its owner would wait for it forever. It would only end
      // on the flag anyway.
      TAVRIN_LOG_INFO(kSource, "Tavrin::TransChannelPrivate::DoConnect",
                      "Stopping: no connect-retry thread is started.");
      return false;
    }
    try {
      // Room first: once the thread runs, keeping it cannot fail.
      retry_threads_.reserve(retry_threads_.size() + 1);
      plat::ModuleThread thread([this, info, done] {
        plat::NameThisThread("tavrin-connect");
        if (info.kind == 1) {
          TcpConnectThread(info.V1, info.V2);
        } else {
          SockConnectThread(info.V1);
        }
        done->store(true);
      });
      // Not waited for: a thread started while the host unloads the module cannot begin
      // until the unload is over, and the unload waits for this worker.
      thread_id = thread.Id();
      retry_threads_.push_back(RetryThread{std::move(thread), done});
    } catch (const std::exception& e) {
      TAVRIN_LOG_ERROR(kSource, "Tavrin::TransChannelPrivate::DoConnect", "Exception: %s",
                       e.what());
      return false;
    }
    // Threads that have left their loop are joined outside the lock. Taken out only after the
    // new one is kept, and into room made beforehand, so that none is dropped while joinable.
    finished.reserve(retry_threads_.size());
    for (auto it = retry_threads_.begin(); it != retry_threads_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = retry_threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  TAVRIN_LOG_INFO(kSource, "Tavrin::TransChannelPrivate::DoConnect", "Create Thread: id=%d",
                  static_cast<int>(thread_id));
  for (RetryThread& old : finished) plat::JoinThread(old.thread);
  return true;
}

bool TransChannelPrivate::Pause(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  plat::MutexLock lock(threads_mutex_);
  while (!stopping_) {
    if (!threads_changed_.WaitUntil(threads_mutex_, deadline)) break;
  }
  return !stopping_;
}

bool TransChannelPrivate::Stopping() const { return stop_flag_->load(); }

void TransChannelPrivate::TcpConnectThread(std::string ip, std::string port) {
  constexpr char kFunction[] = "Tavrin::TransChannelPrivate::TcpConnectThread";
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransChannelPrivate::TcpConnectThread");
  try {
    TAVRIN_LOG_INFO(kSource, kFunction, "Thread: id=%d", static_cast<int>(plat::CurrentThreadId()));
    plat::MutexLock lock(connect_mutex_);
    for (int failures = 1;; ++failures) {
      if (!Pause(kRetryPauseMs) || Stopping()) break;
      if (DoConnect(ip.c_str(), std::atoi(port.c_str()))) break;
      TAVRIN_LOG_INFO(kSource, kFunction, "Retry DoConnect() %d times", failures);
      if (Stopping()) break;
    }
  } catch (...) {
    TAVRIN_LOG_ERROR(kSource, kFunction, "Catch unknown exception.");
  }
}

void TransChannelPrivate::SockConnectThread(std::string path) {
  constexpr char kFunction[] = "Tavrin::TransChannelPrivate::SockConnectThread";
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransChannelPrivate::SockConnectThread");
  try {
    TAVRIN_LOG_INFO(kSource, kFunction, "Thread: id=%d", static_cast<int>(plat::CurrentThreadId()));
    plat::MutexLock lock(connect_mutex_);
    for (int failures = 1;; ++failures) {
      AddressInfo resolved =
          ResolveSockAddress(path, stop_flag_, [this](int ms) { return Pause(ms); });
      if (resolved.kind == 1) {
        if (!Pause(kRetryPauseMs) || Stopping()) break;
        if (DoConnect(resolved.V1.c_str(), std::atoi(resolved.V2.c_str()))) break;
      }
      TAVRIN_LOG_INFO(kSource, kFunction, "Retry DoConnect() %d times|T=%d;V1=%s;V2=%s", failures,
                      resolved.kind, resolved.V1.c_str(), resolved.V2.c_str());
      if (Stopping() || !Pause(0)) break;
    }
  } catch (...) {
    TAVRIN_LOG_ERROR(kSource, kFunction, "Catch unknown exception.");
  }
}

void TransChannelPrivate::PrepareConnectData() {
  record_.Clear();
  record_.kind = kIoConnect;
  std::string frame = context_->BuildRegistration();
  std::memset(recv_buffer_, 0, kRecvBufferSize);
  char* target = recv_buffer_;
  if (frame.size() + 1 > kRecvBufferSize) {
    // Longer than the receive buffer: sent whole from a buffer of its own.
    large_connect_data_ = frame;
    target = &large_connect_data_[0];
  } else {
    std::memcpy(recv_buffer_, frame.c_str(), frame.size() + 1);
  }
  record_.buffer.buf = target;
  record_.buffer.len = static_cast<std::uint32_t>(frame.size());
  record_.owner = this;
}

bool TransChannelPrivate::DoConnect(const char* ip, int port) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransChannelPrivate::DoConnect");
  TAVRIN_LOG_INFO(kSource, "Tavrin::TransChannelPrivate::DoConnect", "Socket=%d",
                  AsInt(CurrentSocket()));
  if (!RebindIfNeeded()) {
    TAVRIN_TRACE_END(trace, "Return: False");
    return false;
  }
  std::string host = ip != nullptr ? ip : "";
  if (host == "0.0.0.0") host = "127.0.0.1";
  std::uint32_t address = 0;
  (void)plat::ParseIpv4(host, &address);
  // The builder runs outside every lock of the channel. No operation is outstanding, so the
  // record is this thread's alone.
  if (record_.kind == kIoNone) PrepareConnectData();
  plat::ReaderLock lock(socket_mutex_);
  // Counted before it is issued: its completion may be taken before the call returns.
  posted_operations_.fetch_add(1);
  plat::SysError error = plat::ConnectWithData(context_->Extensions(), socket_, address,
                                               static_cast<std::uint16_t>(port), record_.buffer.buf,
                                               record_.buffer.len, &record_.overlapped);
  if (!error.ok_or_pending()) {
    posted_operations_.fetch_sub(1);
    TAVRIN_LOG_ERROR(kSource, "Tavrin::TransChannelPrivate::DoConnect", "ConnectEx() failed: %d",
                     error.code);
    TAVRIN_TRACE_END(trace, "Return: False");
    return false;
  }
  TAVRIN_TRACE_END(trace, "Return: True");
  return true;
}

bool TransChannelPrivate::ChangeStatus(bool connected) {
  constexpr char kFunction[] = "Tavrin::TransChannelPrivate::ChangeStatus";
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransChannelPrivate::ChangeStatus");
  TAVRIN_LOG_INFO(kSource, kFunction, "Socket=%d|status=%s", AsInt(CurrentSocket()),
                  connected ? "True" : "False");
  if (connected) {
    TAVRIN_LOG_INFO(kSource, kFunction, "Channel %s(%d)(%s) connected.", names_.c_str(), id_,
                    address_.c_str());
  } else {
    // What waits for room, or waits to be posted, was meant for the connection that is gone.
    std::size_t unposted = 0;
    {
      plat::MutexLock lock(sends_mutex_);
      ++connections_lost_;
      unposted = DropUnpostedLocked();
      WakeSendersLocked();
    }
    if (unposted != 0) {
      TAVRIN_LOG_ERROR(kSource, kFunction,
                       "Dropped %d sends that waited to be posted: the connection is lost.",
                       static_cast<int>(unposted));
    }
    record_.Clear();
    // The next connection is a new byte stream: an unfinished frame of this one would swallow
    // its first frames. No receive is outstanding now, so the buffer is this thread's.
    if (const std::size_t dropped = framing_.DiscardReadable()) {
      TAVRIN_LOG_WARN(kSource, kFunction, "Discarded %d bytes of an unfinished frame.",
                      static_cast<int>(dropped));
    }
    RebuildSocket();
    TAVRIN_LOG_INFO(kSource, kFunction, "Client Channel %s(%d)(%s) disconnected.", names_.c_str(),
                    id_, address_.c_str());
    (void)Connect(nullptr);
  }
  TAVRIN_TRACE_END(trace, "True");
  return true;
}

void TransChannelPrivate::RebuildSocket() {
  plat::SocketHandle old_socket = CurrentSocket();
  for (int attempt = 0; attempt < kSocketRebuildAttempts; ++attempt) {
    plat::SocketHandle current = CurrentSocket();
    if (attempt > 0) {
      TAVRIN_LOG_WARN(kSource, "Tavrin::TransChannelPrivate::ChangeStatus",
                      "Retry %d times create socket.", attempt);
    }
    if (current != 0) plat::ShutdownSocket(current);
    if (attempt > 0) plat::SleepMs(kRebuildPauseMs);
    {
      plat::WriterLock lock(socket_mutex_);
      if (socket_ != 0 && socket_ != plat::kInvalidSocket) plat::CloseSocket(socket_);
      socket_ = 0;
    }
    if (attempt > 0) plat::SleepMs(kRebuildPauseMs);
    Socket();
    if (CurrentSocket() != old_socket) break;
  }
}

bool TransChannelPrivate::ReConnect(bool close_socket) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransChannelPrivate::ReConnect");
  TAVRIN_LOG_INFO(kSource, "Tavrin::TransChannelPrivate::ReConnect", "Socket=%d|close_socket=%d",
                  AsInt(CurrentSocket()), close_socket ? 1 : 0);
  if (close_socket) {
    {
      plat::WriterLock lock(socket_mutex_);
      if (socket_ != 0 && socket_ != plat::kInvalidSocket) plat::CloseSocket(socket_);
      socket_ = 0;
    }
    Socket();
    auto port = static_cast<std::uint16_t>(AssignPort());
    plat::SocketHandle socket = CurrentSocket();
    TAVRIN_LOG_INFO(kSource, "Tavrin::TransChannelPrivate::ReConnect", "Socket=%d|AssignPort=%d",
                    AsInt(socket), static_cast<int>(port));
    (void)BindLoopback(socket, port);
  }
  (void)DoConnect(address_);
  TAVRIN_TRACE_END(trace, "Return: True");
  return true;
}

bool TransChannelPrivate::DoRecv() {
  record_.Clear();
  record_.kind = kIoRecv;
  // The buffer is not zeroed again: only the bytes a receive reports are ever read from it,
  // and zeroing 8 KiB cost a tenth of the module's work per message.
  record_.buffer.buf = recv_buffer_;
  record_.buffer.len = kRecvBufferSize;
  record_.owner = this;
  plat::ReaderLock lock(socket_mutex_);
  posted_operations_.fetch_add(1);
  plat::SysError error =
      receive_(socket_, record_.buffer.buf, record_.buffer.len, &record_.overlapped);
  if (!error.ok_or_pending()) {
    posted_operations_.fetch_sub(1);
    TAVRIN_LOG_ERROR(kSource, "Tavrin::TransChannelPrivate::DoRecv", "WSARecv() failed: %d",
                     error.code);
    return false;
  }
  return true;
}

void TransChannelPrivate::SetReceiveForTesting(ReceiveFunction receive) {
  plat::WriterLock lock(socket_mutex_);
  receive_ = receive ? std::move(receive) : ReceiveFunction(plat::Receive);
}

void TransChannelPrivate::SaveRecvData(int bytes) {
  std::size_t size = bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
  // Every payload of the pass is queued at once, with one hold of the queue's lock and one
  // signal.
  ReceivePass(framing_stream_, framing_, recv_buffer_, size,
              [this](std::string&& payload) { received_.push_back(std::move(payload)); });
  if (received_.empty()) return;
  QueueTexts(received_.data(), received_.size());
  received_.clear();
}

void TransChannelPrivate::PushPacket(const char* text, int length) {
  std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
  PushText(std::string(text, size));
}

void TransChannelPrivate::PushText(std::string&& text) { QueueTexts(&text, 1); }

void TransChannelPrivate::QueueTexts(std::string* texts, std::size_t count) {
  // A text ends at the payload's first NUL byte, if it has one.
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t nul = texts[i].find('\0');
    if (nul != std::string::npos) texts[i].resize(nul);
  }
  {
    plat::MutexLock lock(queue_mutex_);
    for (std::size_t i = 0; i < count; ++i) queue_.push_back(std::move(texts[i]));
  }
  queue_event_->Set();
}

bool TransChannelPrivate::PopText(std::string* text) {
  // The consumer takes answers to the module's own requests: a send of its own must not wait.
  t_never_waits_for_room = true;
  // What is queued is taken all at once, with one hold of the lock, and handed out from the
  // consumer's own queue until that has run dry.
  auto take = [this, text] {
    if (taken_.empty()) {
      plat::MutexLock lock(queue_mutex_);
      if (queue_.empty()) return false;
      taken_.swap(queue_);
    }
    *text = std::move(taken_.front());
    taken_.pop_front();
    return true;
  };
  // The event may still hold the signal of a payload that was taken without waiting; such a
  // stale wake-up waits again for the rest of the time instead of returning early.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPopWaitMs);
  for (;;) {
    if (take()) return true;
    // Stopping: the consumer is about to leave and must not sit out the rest of the wait.
    if (Stopping() || closed_.load()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (queue_event_->Wait(static_cast<std::uint32_t>(left.count())) !=
        plat::WaitResult::kSignaled) {
      return take();
    }
  }
}

char* TransChannelPrivate::PopPacket() {
  std::string text;
  if (!PopText(&text)) return nullptr;
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void TransChannelPrivate::WakeReceiver() {
  queue_event_->Set();
  {
    plat::MutexLock lock(sends_mutex_);
    WakeSendersLocked();
  }
}

Package TransChannelPrivate::Recv(std::string* text) {
  // Parsed from the queued text itself: no further copy of the payload.
  std::string payload;
  if (text != nullptr) text->clear();
  if (!PopText(&payload)) return Package();
  Package package;
  if (!spares_.empty()) {
    package = std::move(spares_.back());
    spares_.pop_back();
  }
  const ParseResult parsed = package.Parse(payload);
  package.SetChannelId(id_);
  if (text != nullptr && parsed.compact) *text = std::move(payload);
  return package;
}

void TransChannelPrivate::Reuse(Package&& spent) {
  // A few are enough: the receiving thread hands one back for about every message it takes.
  constexpr std::size_t kSpares = 16;
  if (spares_.size() < kSpares && !spent.Shared()) spares_.push_back(std::move(spent));
}

namespace {

// What one posted send holds on the heap: the copy of the frame and its record.
std::size_t SendCost(std::uint32_t length) {
  return static_cast<std::size_t>(length) + 1 + sizeof(IoContext);
}

}  // namespace

void TransChannelPrivate::NeverWaitForRoomOnThisThread() { t_never_waits_for_room = true; }

int TransChannelPrivate::WaitingSends() const {
  plat::MutexLock lock(sends_mutex_);
  return static_cast<int>(send_waiters_.size());
}

void TransChannelPrivate::SetSendStallForTesting(int ms) {
  {
    plat::MutexLock lock(sends_mutex_);
    send_stall_ms_ = ms;
    WakeSendersLocked();
  }
}

void TransChannelPrivate::WakeSendersLocked() {
  for (plat::Event* waiter : send_waiters_) waiter->Set();
}

void TransChannelPrivate::SendFinished(std::size_t cost) { SendOver(cost, true); }

void TransChannelPrivate::SendOver(std::size_t cost, bool completed) {
  IoContext* next = nullptr;
  std::vector<IoContext*> more;
  {
    plat::MutexLock lock(sends_mutex_);
    send_bytes_.fetch_sub(cost);
    if (completed) {
      ++sends_finished_;
      sends_stalled_ = false;
    }
    // Room comes only for the first in turn; the others wait for it to go.
    if (!send_waiters_.empty()) send_waiters_.front()->Set();
    if (one_at_a_time_.load(std::memory_order_relaxed)) next = NextUnpostedLocked(&more);
  }
  if (next == nullptr) return;
  Merge(next, &more);
  const std::size_t next_cost = next->cost;
  const std::size_t next_sends = next->sends;
  const plat::SysError error = Post(next);
  if (error.ok_or_pending()) return;
  // The socket refuses sends now (the connection is lost, or the channel closed): the others
  // waiting would be refused the same way.
  std::size_t dropped = 0;
  {
    plat::MutexLock lock(sends_mutex_);
    send_bytes_.fetch_sub(next_cost);
    dropped = next_sends + DropUnpostedLocked();
    send_posted_ = false;
    if (!send_waiters_.empty()) send_waiters_.front()->Set();
  }
  TAVRIN_LOG_ERROR(kSource, "Tavrin::TransChannelPrivate::SendOver",
                   "Dropped %d sends that waited to be posted: the socket refused them (%d).",
                   static_cast<int>(dropped), error.code);
}

IoContext* TransChannelPrivate::NextUnpostedLocked(std::vector<IoContext*>* more) {
  if (unposted_.empty() || sends_closed_) {
    send_posted_ = false;
    return nullptr;
  }
  IoContext* next = unposted_.front();
  unposted_.pop_front();
  std::size_t bytes = next->buffer.len;
  while (!unposted_.empty() && bytes + unposted_.front()->buffer.len <= kMergeBytes) {
    bytes += unposted_.front()->buffer.len;
    more->push_back(unposted_.front());
    unposted_.pop_front();
  }
  return next;
}

void TransChannelPrivate::Merge(IoContext* first, std::vector<IoContext*>* more) {
  if (more->empty()) return;
  std::size_t total = first->buffer.len;
  for (const IoContext* record : *more) total += record->buffer.len;
  char* merged = new (std::nothrow) char[total + 1];
  if (merged == nullptr) {
    // Posted one by one after all, in their order (or freed with the others by a close that
    // came meanwhile).
    plat::MutexLock lock(sends_mutex_);
    unposted_.insert(unposted_.begin(), more->begin(), more->end());
    more->clear();
    if (sends_closed_) DropUnpostedLocked();
    return;
  }
  std::memcpy(merged, first->buffer.buf, first->buffer.len);
  char* end = merged + first->buffer.len;
  for (IoContext* record : *more) {
    std::memcpy(end, record->buffer.buf, record->buffer.len);
    end += record->buffer.len;
    first->cost += record->cost;
    first->sends += record->sends;
    DeleteSend(record);
  }
  *end = '\0';
  delete[] first->buffer.buf;
  first->buffer.buf = merged;
  first->buffer.len = static_cast<std::uint32_t>(total);
  more->clear();
}

std::size_t TransChannelPrivate::DropUnpostedLocked() {
  std::size_t count = 0;
  for (IoContext* record : unposted_) {
    send_bytes_.fetch_sub(record->cost);
    count += record->sends;
    DeleteSend(record);
  }
  unposted_.clear();
  return count;
}

bool TransChannelPrivate::TakeSendRoom(std::size_t cost, std::size_t* outstanding) {
  plat::MutexLock lock(sends_mutex_);
  auto fits = [&](std::size_t limit) {
    const std::size_t now = send_bytes_.load();
    return now == 0 || now + cost <= limit;
  };
  auto take = [&] {
    send_bytes_.fetch_add(cost);
    return true;
  };
  if (t_never_waits_for_room) {
    if (fits(kNoWaitSendLimitBytes)) return take();
    *outstanding = send_bytes_.load();
    return false;
  }
  // Nobody is before this sender in turn.
  if (send_waiters_.empty() && fits(kSendLimitBytes)) return take();
  if (sends_stalled_ || sends_closed_ || Stopping()) {
    *outstanding = send_bytes_.load();
    return false;
  }
  // Wait in turn. What this thread's send batch holds is outstanding too, and only its
  // completions may bring the room: it is written first, outside the lock, since a completion
  // takes that lock.
  lock.Unlock();
  plat::SendBatch::FlushThisThread();
  lock.Lock();
  plat::Event wake;
  if (!wake.Valid()) {
    *outstanding = send_bytes_.load();
    return false;
  }
  send_waiters_.push_back(&wake);
  const std::uint64_t lost = connections_lost_;
  std::uint64_t finished = sends_finished_;
  auto progress = std::chrono::steady_clock::now();
  bool room = false;
  for (;;) {
    if (send_waiters_.front() == &wake && fits(kSendLimitBytes)) {
      room = true;
      break;
    }
    if (sends_stalled_ || sends_closed_ || connections_lost_ != lost || Stopping()) break;
    const auto now = std::chrono::steady_clock::now();
    if (sends_finished_ != finished) {
      finished = sends_finished_;
      progress = now;
    }
    const auto stall_end = progress + std::chrono::milliseconds(send_stall_ms_);
    if (now >= stall_end) {
      // No send completed for the whole stall time: the router does not read. Every other
      // waiter gives up with this one.
      sends_stalled_ = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stall_end - now);
    lock.Unlock();
    (void)wake.Wait(static_cast<std::uint32_t>(std::max<std::int64_t>(1, left.count() + 1)));
    lock.Lock();
  }
  send_waiters_.erase(std::find(send_waiters_.begin(), send_waiters_.end(), &wake));
  if (room) (void)take();
  // The next in turn looks for room (or its reason to give up) now.
  if (!room) {
    WakeSendersLocked();
  } else if (!send_waiters_.empty()) {
    send_waiters_.front()->Set();
  }
  *outstanding = send_bytes_.load();
  return room;
}

bool TransChannelPrivate::DoSend(const char* frame, int length) {
  if (frame == nullptr || length < 0) return false;
  const std::size_t size = static_cast<std::size_t>(length);
  // Allocated before the cost is counted: an allocation that throws then leaves the count as
  // it was, where a cost counted and never given back would hold up every later send.
  auto record = std::make_unique<IoContext>();
  std::unique_ptr<char[]> copy(new char[size + 1]);
  std::memcpy(copy.get(), frame, size);
  copy[size] = '\0';
  const std::size_t cost = SendCost(static_cast<std::uint32_t>(length));
  std::size_t outstanding = 0;
  if (!TakeSendRoom(cost, &outstanding)) {
    TAVRIN_LOG_ERROR(kSource, "Tavrin::TransChannelPrivate::DoSend",
                     "DoSend() refused: %u bytes wait to be sent.",
                     static_cast<unsigned>(outstanding));
    return false;
  }
  record->buffer.buf = copy.release();
  record->buffer.len = static_cast<std::uint32_t>(length);
  record->kind = kIoSend;
  record->owner = this;
  record->cost = cost;
  if (one_at_a_time_.load(std::memory_order_relaxed)) {
    plat::MutexLock lock(sends_mutex_);
    if (!sends_closed_) {
      // Posted when the sends before it have completed (SendOver), or freed by the close.
      if (send_posted_) {
        unposted_.push_back(record.release());
        return true;
      }
      send_posted_ = true;
    }
  }
  // The send's completion frees it; a send that cannot be posted is freed now, and no
  // completion comes for it: its cost goes too. One written whole at once is finished here,
  // without waking a worker for it. (The next send of those waiting their turn is posted by
  // SendOver without that, so that finishing one never posts and finishes the next in turn.)
  IoContext* posted = record.release();
  bool done_at_once = false;
  const plat::SysError error =
      Post(posted, context_->SendsMayFinishAtOnce() ? &done_at_once : nullptr);
  if (done_at_once) context_->SendDoneAtOnce(posted);
  if (error.ok_or_pending()) return true;
  TAVRIN_LOG_ERROR(kSource, "Tavrin::TransChannelPrivate::DoSend", "WSASend() failed: %d",
                   error.code);
  SendOver(cost, false);
  return false;
}

plat::SysError TransChannelPrivate::Post(IoContext* record, bool* done_at_once) {
  plat::SysError error;
  {
    plat::ReaderLock lock(socket_mutex_);
    error = plat::Send(socket_, record->buffer.buf, record->buffer.len, &record->overlapped,
                       done_at_once,
                       done_at_once != nullptr ? &TransContextPrivate::SendDoneAtFlush : nullptr);
  }
  if (!error.ok_or_pending()) {
    DeleteSend(record);
  }
  return error;
}

bool TransChannelPrivate::Close() {
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransChannelPrivate::Close");
  {
    plat::WriterLock lock(socket_mutex_);
    TAVRIN_LOG_INFO(kSource, "Tavrin::TransChannelPrivate::Close", "Socket=%d", AsInt(socket_));
    if (socket_ != 0 && socket_ != plat::kInvalidSocket) plat::CloseSocket(socket_);
    socket_ = 0;
    rebind_ = false;
  }
  // The event and the receive buffer stay until the destructor: a push, a pop or a completion
  // that comes after the close still finds them.
  closed_.store(true);
  queue_event_->Set();
  {
    plat::MutexLock lock(sends_mutex_);
    sends_closed_ = true;
    DropUnpostedLocked();
    WakeSendersLocked();
  }
  return true;
}

void TransChannelPrivate::Stop() {
  std::vector<RetryThread> threads;
  {
    plat::MutexLock lock(threads_mutex_);
    stopping_ = true;
    threads = std::move(retry_threads_);
    retry_threads_.clear();
  }
  threads_changed_.NotifyAll();
  {
    plat::MutexLock lock(sends_mutex_);
    sends_closed_ = true;
    DropUnpostedLocked();
    WakeSendersLocked();
  }
  // A thread that waits for the connect lock gets it once the one holding it has seen the stop.
  for (RetryThread& retry : threads) plat::JoinThread(retry.thread);
  plat::WriterLock lock(socket_mutex_);
  if (socket_ != 0 && socket_ != plat::kInvalidSocket) plat::CloseSocket(socket_);
  socket_ = 0;
  rebind_ = false;
}

}  // namespace Tavrin
