#include "framework/transport/TransContextPrivate.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "framework/transport/TransChannel.h"
#include "framework/transport/TransChannelPrivate.h"
#include "log/Log.h"
#include "platform/ModuleThreads.h"
#include "platform/Process.h"

namespace Tavrin {

namespace {
constexpr char kSource[] = "TransContextPrivate";
}  // namespace

TransContextPrivate::TransContextPrivate(const std::atomic<bool>* stop_flag,
                                         unsigned processor_count, SocketStart start_sockets)
    : stop_flag_(stop_flag), worker_count_(WorkerCount(processor_count)) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransContextPrivate::TransContextPrivate");
  // A failed start shows later as socket errors of the channels.
  const plat::SysError started = start_sockets();
  sockets_started_ = started.ok();
  if (!sockets_started_) {
    TAVRIN_LOG_ERROR(kSource, "Tavrin::TransContextPrivate::TransContextPrivate",
                     "WSAStartup() failed: %d", started.code);
  }
}

TransContextPrivate::~TransContextPrivate() {
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransContextPrivate::~TransContextPrivate");
  for (int i = 0; i < worker_count_; ++i) {
    if (port_.Valid()) (void)port_.Post(EXIT_SIGN);
  }
  // The workers may be handling a packet of a channel: wait for them before anything goes.
  for (plat::ModuleThread& worker : workers_) {
    plat::JoinThread(worker);
  }
  // No worker runs now, so no completion can start a new connect-retry thread.
  for (const std::shared_ptr<TransChannel>& channel : channels_) {
    if (channel && channel->Private() != nullptr) channel->Private()->Stop();
  }
  DrainPort();
  channels_.clear();
  port_.Close();
  // Only a start that succeeded counts in the library's start count, which the host shares.
  if (sockets_started_) plat::EndSockets();
}

void TransContextPrivate::SetBindForTesting(BindFunction bind) {
  bind_ = bind ? std::move(bind) : BindFunction(plat::BindLoopback);
}

int TransContextPrivate::WorkerCount(unsigned processor_count) {
  return std::max(2, static_cast<int>(processor_count / 2));
}

unsigned TransContextPrivate::DefaultProcessorCount() { return plat::LogicalProcessorCount(); }

bool TransContextPrivate::Initialize(const char* name, RegisterBuilder builder) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransContextPrivate::Initialize");
  name_ = name != nullptr ? name : "";
  builder_ = std::move(builder);
  TAVRIN_TRACE_END(trace, "Return: True");
  return true;
}

std::shared_ptr<TransChannel> TransContextPrivate::ConnectChannel(const char* address,
                                                                  const char* name) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransContextPrivate::ConnectChannel");
  if (!DoCreateIoCompletionPort()) {
    TAVRIN_TRACE_END(trace, "failed");
    return nullptr;
  }
  auto channel =
      std::make_shared<TransChannel>(std::make_unique<TransChannelPrivate>(this, stop_flag_));
  TransChannelPrivate* impl = channel->Private();
  impl->AddName(name != nullptr ? name : "");
  if (!LoadSockFuncAddrs(impl->CurrentSocket())) {
    impl->Stop();
    return nullptr;
  }
  // The result is not needed: a channel with a bad address stays listed, one that cannot
  // reach the router yet keeps trying on its own.
  (void)impl->Connect(address);
  channels_.push_back(channel);
  return channel;
}

void TransContextPrivate::SetDefaultChannel(std::shared_ptr<TransChannel> channel) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransContextPrivate::SetDefaultChannel");
  plat::MutexLock lock(default_mutex_);
  default_channel_ = channel;
}

std::shared_ptr<TransChannel> TransContextPrivate::DefaultChannel() const {
  plat::MutexLock lock(default_mutex_);
  return default_channel_.lock();
}

bool TransContextPrivate::DoCreateIoCompletionPort() {
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransContextPrivate::DoCreateIoCompletionPort");
  if (port_.Valid()) return true;
  plat::SysError error = port_.Create();
  if (!error.ok()) {
    TAVRIN_LOG_ERROR(kSource, "Tavrin::TransContextPrivate::DoCreateIoCompletionPort",
                     "CreateIoCompletionPort() failed: %d", error.code);
    return false;
  }
  for (int i = 0; i < worker_count_; ++i) {
    workers_.emplace_back([this, i] {
      plat::NameThisThread(("tavrin-work-" + std::to_string(i)).c_str());
      WorkThread(i);
    });
  }
  return true;
}

bool TransContextPrivate::LoadSockFuncAddrs(plat::SocketHandle socket) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransContextPrivate::LoadSockFuncAddrs");
  constexpr char kFunction[] = "Tavrin::TransContextPrivate::LoadSockFuncAddrs";
  auto load = [&](plat::SocketExtension which) {
    return extensions_.Loaded(which) ? plat::SysError::Ok() : extensions_.Load(socket, which);
  };
  plat::SysError error = load(plat::SocketExtension::kConnectEx);
  if (!error.ok()) {
    TAVRIN_LOG_ERROR(kSource, kFunction, "Failed to get ConnectEx function pointer: %d",
                     error.code);
    return false;
  }
  error = load(plat::SocketExtension::kAcceptEx);
  if (!error.ok()) {
    TAVRIN_LOG_ERROR(kSource, kFunction, "Failed to get AcceptEx function pointer: %d", error.code);
    return false;
  }
  error = load(plat::SocketExtension::kGetAcceptExSockaddrs);
  if (!error.ok()) {
    TAVRIN_LOG_ERROR(kSource, kFunction, "Failed to get GetAcceptExSockAddrs function pointer: %d",
                     error.code);
    return false;
  }
  return true;
}

void TransContextPrivate::WorkThread(int index) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransContextPrivate::WorkThread");
  TAVRIN_LOG_INFO(kSource, "Tavrin::TransContextPrivate::WorkThread", "Work Thread %d start.",
                  index);
  // The completions that bring room to waiting senders run here.
  TransChannelPrivate::NeverWaitForRoomOnThisThread();
  while (!stop_flag_->load()) {
    plat::Completion completion = port_.Dequeue(plat::CompletionPort::kInfinite);
    IoContext* record =
        completion.record != nullptr ? static_cast<IoContext*>(completion.record->user) : nullptr;
    if (stop_flag_->load()) {
      // Dropped unhandled; a send's own record and copy are still freed.
      if (record != nullptr) Finished(record);
      break;
    }
    if (completion.key == EXIT_SIGN) {
      TAVRIN_LOG_INFO(kSource, "Tavrin::TransContextPrivate::WorkThread",
                      "EXIT_SIGN == pCustomKey");
      break;
    }
    if (record == nullptr) continue;
    try {
      ProcessContextByType(record, completion.ok, completion.bytes, completion.error);
    } catch (const std::exception& e) {
      TAVRIN_LOG_ERROR(kSource, "Tavrin::TransContextPrivate::WorkThread", "Exception: %s",
                       e.what());
    } catch (...) {
      TAVRIN_LOG_ERROR(kSource, "Tavrin::TransContextPrivate::WorkThread",
                       "Catch unknown exception.");
    }
  }
  TAVRIN_TRACE_END(trace, "Work Thread %d end.", index);
}

void TransContextPrivate::ProcessContextByType(IoContext* record, bool ok, std::uint32_t bytes,
                                               const plat::SysError& last_error) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransContextPrivate::ProcessContextByType");
  if ((record->kind == kIoConnect || record->kind == kIoRecv) && record->owner != nullptr) {
    record->owner->OperationFinished();
  }
  switch (record->kind) {
    case kIoConnect:
      ProcessConnect(record, ok, bytes, last_error);
      break;
    case kIoRecv:
      ProcessRecv(record, ok, bytes, last_error);
      break;
    case kIoSend:
      ProcessSend(record, ok, send_report_ ? send_report_(bytes) : bytes, last_error);
      break;
    default:
      break;
  }
}

void TransContextPrivate::ProcessConnect(IoContext* record, bool ok, std::uint32_t bytes,
                                         const plat::SysError& last_error) {
  TransChannelPrivate* channel = record->owner;
  if (ok && channel->SocketAlive()) {
    channel->ChangeStatus(true);
    // A receive that cannot be posted would leave the connection deaf: treat it as lost.
    if (!channel->DoRecv()) channel->ChangeStatus(false);
    return;
  }
  TAVRIN_LOG_ERROR(kSource, "Tavrin::TransContextPrivate::ProcessContextByType",
                   "Connect error: return=%d|SockAlive=%d|BytesTransfered=%d|LastErr=%d",
                   ok ? 1 : 0, channel->SocketAlive() ? 1 : 0, static_cast<int>(bytes),
                   last_error.code);
  // A refused connect keeps its socket; any other failure replaces it.
  channel->ReConnect(last_error.kind != plat::ErrorKind::kRefused);
}

void TransContextPrivate::ProcessRecv(IoContext* record, bool ok, std::uint32_t bytes,
                                      const plat::SysError& last_error) {
  TransChannelPrivate* channel = record->owner;
  if (ok && bytes != 0 && channel->SocketAlive()) {
    channel->SaveRecvData(static_cast<int>(bytes));
    if (!channel->DoRecv()) channel->ChangeStatus(false);
    return;
  }
  TAVRIN_LOG_ERROR(kSource, "Tavrin::TransContextPrivate::ProcessContextByType",
                   "Recv socket error: return=%d|SockAlive=%d|BytesTransfered=%d|LastErr=%d",
                   ok ? 1 : 0, channel->SocketAlive() ? 1 : 0, static_cast<int>(bytes),
                   last_error.code);
  channel->ChangeStatus(false);
}

void TransContextPrivate::ProcessSend(IoContext* record, bool ok, std::uint32_t bytes,
                                      const plat::SysError& last_error) {
  // A send reported done with fewer bytes than were posted (wine does so now and then for a
  // large frame, with none written) is not done: the rest is posted again, from where it
  // stopped, and its completion comes back here. Freeing it would lose the message.
  if (ok && record->owner != nullptr && bytes < record->buffer.len - record->written) {
    record->written += bytes;
    if (record->owner->ContinueSend(record)) return;
    ok = false;
  }
  if (!ok || !record->owner->SocketAlive()) {
    TAVRIN_LOG_ERROR(kSource, "Tavrin::TransContextPrivate::ProcessContextByType",
                     "Send socket error: %d", last_error.code);
  }
  FreeSend(record);
}

void TransContextPrivate::SendDoneAtOnce(IoContext* record) {
  // Written whole this moment, on a connection that took it: there is nothing for the probe
  // of a completion that a worker takes later to find.
  FreeSend(record);
}

void TransContextPrivate::SendDoneAtFlush(plat::IoRecord* record) {
  // As SendDoneAtOnce: written whole by the flush, on a connection that took it.
  FreeSend(static_cast<IoContext*>(record->user));
}

void TransContextPrivate::FreeSend(IoContext* record) {
  if (record->owner != nullptr) record->owner->SendFinished(record->cost);
  DeleteSend(record);
}

void TransContextPrivate::Finished(IoContext* record) {
  if (record->kind == kIoSend) {
    FreeSend(record);
  } else if ((record->kind == kIoConnect || record->kind == kIoRecv) && record->owner != nullptr) {
    record->owner->OperationFinished();
  }
}

bool TransContextPrivate::OperationsPending() const {
  for (const std::shared_ptr<TransChannel>& channel : channels_) {
    if (channel && channel->Private() != nullptr && channel->Private()->OperationsPending()) {
      return true;
    }
  }
  return false;
}

void TransContextPrivate::DrainPort() {
  if (!port_.Valid()) return;
  // Sockets are closed: each operation still posted reports its end on the port, and until it
  // does the system may still write into its record, which a channel or a send owns. So the
  // port is drained until no operation is left (the sends' own records are freed on the way);
  // a system that never reports one is waited for only so long. Every connect, receive and
  // send is counted until its end is taken off the port, so once none is left nothing more
  // can come: what the port still holds (exit signs no worker took) is taken without waiting.
  // A quiet spell waited out here cost every stop its length (a fifth of a start/stop cycle
  // under wine).
  constexpr std::uint32_t kPendingMs = 200;
  constexpr auto kGiveUp = std::chrono::seconds(10);
  const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  for (;;) {
    bool pending = OperationsPending();
    if (pending && std::chrono::steady_clock::now() >= give_up) {
      TAVRIN_LOG_WARN(kSource, "Tavrin::TransContextPrivate::DrainPort",
                      "Operations still pending after the sockets were closed.");
      pending = false;
    }
    plat::Completion completion = port_.Dequeue(pending ? kPendingMs : 0);
    if (completion.record == nullptr && completion.key != EXIT_SIGN) {
      if (!pending) break;
      continue;
    }
    if (completion.record == nullptr) continue;
    Finished(static_cast<IoContext*>(completion.record->user));
  }
}

std::string TransContextPrivate::BuildRegistration() {
  if (!builder_) return std::string();
  try {
    return builder_(nullptr);
  } catch (const std::exception& e) {
    TAVRIN_LOG_ERROR(kSource, "Tavrin::TransContextPrivate::BuildRegistration", "Exception: %s",
                     e.what());
  } catch (...) {
    TAVRIN_LOG_ERROR(kSource, "Tavrin::TransContextPrivate::BuildRegistration",
                     "Catch unknown exception.");
  }
  return std::string();
}

}  // namespace Tavrin
