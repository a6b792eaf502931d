#pragma once

// TransContextPrivate: the working half of the transport context. It owns the completion port
// that all channels share, the worker threads that take finished socket operations off it and
// hand each to its channel, the socket extension functions, the channels (kept alive here) and
// the default channel. IoContext, the record of one overlapped socket operation, is declared
// here too.
//
// Threads: the owner's thread constructs, initialises, connects channels and destroys; the
// workers run WorkThread; DefaultChannel may be read from any thread. Destruction posts one exit
// packet per worker and waits for every worker to end before it releases the channels, so no
// worker ever touches freed memory. Lock order: default_mutex_ is a leaf.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/transport/TransContext.h"
#include "platform/CompletionPort.h"
#include "platform/ModuleThreads.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"

namespace Tavrin {

class TransChannel;
class TransChannelPrivate;

// The completion key of a packet that tells one worker to end.
constexpr std::uintptr_t EXIT_SIGN = 0xF000000F;

// The operation kinds of an IoContext. Kind 1 is not used.
enum IoKind : std::int32_t {
  kIoNone = 0,     // the record is free
  kIoConnect = 2,  // connect with the registration as connect data; the channel's own record
  kIoRecv = 3,     // receive; the channel's own record
  kIoSend = 4,     // send; a record of its own per send, freed with its data by the completion
};

// The bytes an operation sends, or the space it receives into.
struct IoBuffer {
  std::uint32_t len = 0;
  char* buf = nullptr;
};

// The record of one overlapped socket operation. The platform record carries a pointer back
// to this object, so a worker finds it from the dequeued completion.
struct IoContext {
  IoContext() { overlapped.user = this; }
  IoContext(const IoContext&) = delete;
  IoContext& operator=(const IoContext&) = delete;

  // Frees the record: kind 0, no buffer, no owner, the system's part cleared.
  void Clear() {
    kind = kIoNone;
    overlapped.Reset();
    buffer = IoBuffer();
    owner = nullptr;
  }

  std::int32_t kind = kIoNone;
  plat::IoRecord overlapped;
  IoBuffer buffer;
  TransChannelPrivate* owner = nullptr;
  std::uint32_t written = 0;  // a send's bytes the system has reported written so far
  std::size_t cost = 0;       // a send's room in its channel's send bound
  std::uint32_t sends = 1;    // the channel's sends it carries (several, posted together)
};

// Frees a send's record and its copy of the frame.
inline void DeleteSend(IoContext* record) {
  delete[] record->buffer.buf;
  delete record;
}

class TransContextPrivate {
 public:
  // How the sockets library is started; by default the platform's. Tests give one that fails.
  using SocketStart = std::function<plat::SysError()>;

  // Starts the sockets library with `start_sockets` and fixes the worker count from
  // `processor_count` (by default the machine's logical processors). `stop_flag` must outlive
  // the object. A failed start is logged; the channels then fail on their own.
  explicit TransContextPrivate(const std::atomic<bool>* stop_flag,
                               unsigned processor_count = DefaultProcessorCount(),
                               SocketStart start_sockets = plat::StartSockets);
  // Shuts the transport down: exit packets, waits for the workers, stops and releases the
  // channels, drains the port, closes it and ends the sockets library when it had started
  // (ending a start that failed would take one from the host's own count).
  ~TransContextPrivate();
  TransContextPrivate(const TransContextPrivate&) = delete;
  TransContextPrivate& operator=(const TransContextPrivate&) = delete;

  // Half the processors, an odd count rounded down, but at least 2.
  static int WorkerCount(unsigned processor_count);
  static unsigned DefaultProcessorCount();

  bool Initialize(const char* name, RegisterBuilder builder);
  std::shared_ptr<TransChannel> ConnectChannel(const char* address, const char* name);
  void SetDefaultChannel(std::shared_ptr<TransChannel> channel);
  std::shared_ptr<TransChannel> DefaultChannel() const;

  // Creates the port and starts the workers, once; true when the port exists.
  bool DoCreateIoCompletionPort();
  // Loads ConnectEx, AcceptEx and GetAcceptExSockaddrs through `socket`, skipping those
  // already loaded; logs and returns false at the first failure.
  bool LoadSockFuncAddrs(plat::SocketHandle socket);
  // A worker's loop, until an exit packet or the stop flag.
  void WorkThread(int index);
  // Hands one completed operation to its channel, by the record's kind.
  void ProcessContextByType(IoContext* record, bool ok, std::uint32_t bytes,
                            const plat::SysError& last_error);

  // What channels use. The port and the extensions are valid while the context lives.
  plat::CompletionPort& Port() { return port_; }
  const plat::SocketExtensions& Extensions() const { return extensions_; }
  // The registration frame for a new connection; empty when no builder is set or it threw.
  std::string BuildRegistration();
  const std::atomic<bool>* StopFlag() const { return stop_flag_; }

  // How the channels bind their sockets to a loopback port; by default the platform's. Tests
  // install one that fails before they connect a channel. Not while channels connect.
  using BindFunction = std::function<plat::SysError(plat::SocketHandle socket, std::uint16_t port)>;
  void SetBindForTesting(BindFunction bind);
  // What a send's completion reports as written, in place of what the system reported; tests
  // install one to bring about a short completion. Not while channels send.
  using SendReport = std::function<std::uint32_t(std::uint32_t bytes)>;
  void SetSendReportForTesting(SendReport report) { send_report_ = std::move(report); }
  // Binds as set above.
  plat::SysError BindLoopback(plat::SocketHandle socket, std::uint16_t port) const {
    return bind_(socket, port);
  }
  int WorkerCountValue() const { return worker_count_; }

  // Whether a channel's send that the platform wrote whole at once may be finished by its
  // sender (SendDoneAtOnce) instead of by a worker: not while a test's SendReport is installed,
  // which may hold a report until the sender has sent more.
  bool SendsMayFinishAtOnce() const { return !send_report_; }
  // Finishes on the calling thread a send that the platform wrote whole at once and reports no
  // completion for: its room goes back (and where sends go one at a time, the next is posted)
  // and its record and copy are freed, as for a completed one.
  void SendDoneAtOnce(IoContext* record);
  // The same for a send that a batch held and its flush wrote whole (plat::Send's
  // finish_held), on the flushing thread.
  static void SendDoneAtFlush(plat::IoRecord* record);

 private:
  void ProcessConnect(IoContext* record, bool ok, std::uint32_t bytes,
                      const plat::SysError& last_error);
  void ProcessRecv(IoContext* record, bool ok, std::uint32_t bytes,
                   const plat::SysError& last_error);
  void ProcessSend(IoContext* record, bool ok, std::uint32_t bytes,
                   const plat::SysError& last_error);
  void DrainPort();
  static void FreeSend(IoContext* record);
  // A completion taken off the port without handling it: a send's record and copy are freed,
  // a connect or a receive is counted as ended.
  static void Finished(IoContext* record);
  // Whether any channel has an operation that has not reported its end yet.
  bool OperationsPending() const;

  const std::atomic<bool>* stop_flag_;
  bool sockets_started_ = false;
  BindFunction bind_ = plat::BindLoopback;
  SendReport send_report_;
  plat::CompletionPort port_;
  RegisterBuilder builder_;
  std::string name_;
  plat::SocketExtensions extensions_;
  int worker_count_;
  std::vector<plat::ModuleThread> workers_;
  std::vector<std::shared_ptr<TransChannel>> channels_;
  mutable plat::Mutex default_mutex_;
  std::weak_ptr<TransChannel> default_channel_ TAVRIN_GUARDED_BY(default_mutex_);
};

}  // namespace Tavrin
