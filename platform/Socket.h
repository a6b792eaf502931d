#pragma once

// Overlapped IPv4 TCP sockets for the router connection, plus small blocking helpers
// (Listener, Connection) for programs and tests that play the listening side.
//
// Users: the transport channel (create, bind to loopback, connect with data, receive, send,
// probe, shut down, close) and the transport context (socket start-up, extension functions).
//
// The overlapped operations take an IoRecord and complete on the port the socket is
// associated with (CompletionPort.h): a result that is ok or kPending means exactly one
// completion follows; any other result means none follows. Buffers handed to an operation must
// stay valid until its completion. Closing a socket completes its pending operations with an
// error.
//
// Thread-safety: every function may be called from any thread. Two receives must not be
// pending on one socket at once; sends may, and complete in the order they were issued.
//
// win32: Windows Sockets 2 with ConnectEx, WSARecv, WSASend. posix: non-blocking sockets driven
// by the completion port's reactor; a refused connect also arrives as a completion there.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/CompletionPort.h"
#include "platform/SysError.h"

namespace Tavrin::plat {

// Starts Windows Sockets 2.2 (posix: nothing). Each start that succeeded is balanced by one
// EndSockets; a start that failed is not (win32: the library's start count is the process's,
// shared with the host and its other modules, and an unbalanced end would lower theirs).
SysError StartSockets();
void EndSockets();

// The socket extension functions a connecting side loads before its first connect.
enum class SocketExtension { kConnectEx, kAcceptEx, kGetAcceptExSockaddrs };

// The loaded entry points, one set per user. Not thread-safe to Load while others connect.
// posix: loading always succeeds and there is nothing to keep.
class SocketExtensions {
 public:
  SocketExtensions();
  ~SocketExtensions();
  SocketExtensions(const SocketExtensions&) = delete;
  SocketExtensions& operator=(const SocketExtensions&) = delete;

  // Asks `socket` for the entry point (win32: WSAIoctl SIO_GET_EXTENSION_FUNCTION_POINTER).
  SysError Load(SocketHandle socket, SocketExtension which);
  bool Loaded(SocketExtension which) const;

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// Creates an overlapped (posix: non-blocking) IPv4 TCP socket into *socket; on failure
// *socket is kInvalidSocket.
SysError CreateTcpSocket(SocketHandle* socket);

// Binds to 127.0.0.1:`port` (0: the system chooses). A taken port gives kAddressInUse.
SysError BindLoopback(SocketHandle socket, std::uint16_t port);

// The local port that the bound socket holds, into *port.
SysError LocalPort(SocketHandle socket, std::uint16_t* port);

// Converts a dotted IPv4 text; false (and *address 0) when it does not convert.
bool ParseIpv4(const std::string& text, std::uint32_t* address_host_order);

// Connects the bound socket to `address`:`port` and then sends `length` bytes of `data` as the
// first bytes of the connection; completes once both are done (bytes = length) or with the
// failure (kRefused when the peer refused; the socket may be used for another connect then).
// A refusal normally arrives as the completion; win32 may also report it at once (wine does),
// and then no completion follows.
// TCP_NODELAY is set on the connection. An all-zero address fails at once.
SysError ConnectWithData(const SocketExtensions& extensions, SocketHandle socket,
                         std::uint32_t address_host_order, std::uint16_t port, const char* data,
                         std::uint32_t length, IoRecord* record);

// Receives up to `length` bytes; completes with the count, 0 when the peer closed.
// A socket that is not connected fails at once.
SysError Receive(SocketHandle socket, char* buffer, std::uint32_t length, IoRecord* record);

// Sends all `length` bytes; completes once every byte is written. Sends of one socket complete
// in order. A socket that is not connected fails at once (kClosed). Never raises SIGPIPE.
// win32: the system may report a send done with fewer bytes written (see
// PostedSendsStayInOrder).
//
// With `done_at_once`: when this call writes the whole send itself, the result is success,
// *done_at_once is set and no completion comes for it. The caller then finishes the send as
// its completion would have, on its own thread and at once, instead of a worker being woken for
// it; it may do so before the completions of earlier sends of the socket are dequeued. Otherwise
// *done_at_once is cleared and the completion comes as without it. posix only: on win32 (and
// for a send a SendBatch holds) the completion always comes on the port.
//
// With `finish_held`: when a SendBatch holds the send, the thread that writes it whole (the
// batch's flush, a later send on the socket that writes what was held before it, or a worker
// once the socket has room) calls finish_held(record), once it has let go of the socket, and no
// completion comes for it; the caller's function then finishes the send as with done_at_once,
// on whichever of those threads. posix only, as a batch holds sends only there.
using HeldSendFinish = void (*)(IoRecord* record);
SysError Send(SocketHandle socket, const char* data, std::uint32_t length, IoRecord* record,
              bool* done_at_once = nullptr, HeldSendFinish finish_held = nullptr);

// Whether Send may report a send done at once (posix) or always completes it on the port.
bool SendsCanFinishAtOnce();

// Whether the sends posted on one socket are written in order and each whole (posix), or the
// system may report one done with fewer bytes written than were posted (win32: wine does now
// and then, with none of it written). The rest, posted again, would then go behind the sends
// posted meanwhile, so a caller that needs the order posts one send at a time there.
bool PostedSendsStayInOrder();

// A batch of sends gathered per socket and written together: for a thread that answers a
// queue of requests, the answers to requests that were already waiting then leave in one
// system call instead of one each. A send is held by the batch when the thread that makes it
// has a Holding of the batch at that moment; all other sends are written as usual. Held sends
// are written when the batch is flushed or destroyed and when kSendBatchLimit of them wait;
// nothing else writes them, so the batch's owner flushes it before its thread waits for
// anything. A send on a socket that has held ones writes those too, in order. Each send
// completes on its own, in order, as without a batch. A batch is used by one thread at a time.
//
// posix: the held sends are queued and written with one gathering send per socket.
// win32: every send is posted at once, as the system writes them on its own.
class SendBatch {
 public:
  SendBatch();
  // Writes what the batch holds.
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Writes what the batch holds.
  void Flush();

  // Writes what every batch made on the calling thread holds (nothing when it made none). A
  // thread that is about to wait for sends of its own to complete calls it first: a held send
  // completes only once it is written. Requires: each batch is made and destroyed on one thread.
  static void FlushThisThread();

  // While one lives, the sends of the thread that made it are held by `batch` (none: sent as
  // usual). Lives on one thread; Holdings on a thread may nest, the innermost one counts.
  class Holding {
   public:
    explicit Holding(SendBatch* batch);
    ~Holding();
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

   private:
    void* previous_;
  };

  struct Held;

 private:
  std::unique_ptr<Held> held_;
};
constexpr int kSendBatchLimit = 32;
// Whether a batch holds sends on this platform (posix) or every send is posted at once (win32).
bool SendBatchHolds();

// Whether the connection still stands, as a zero-byte send tells: false once it was reset,
// failed or shut down from this side.
bool ProbeAlive(SocketHandle socket);

// Shuts both directions down; pending receives complete (0 bytes or an error).
void ShutdownSocket(SocketHandle socket);

// Closes the socket; its pending operations complete with an error (kClosed).
void CloseSocket(SocketHandle socket);

// ---- Blocking helpers for the listening side ----

// One accepted connection, blocking. Move-only; closes in its destructor.
class Connection {
 public:
  Connection();
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;

  bool Valid() const;
  // Waits up to `timeout_ms` for bytes and reads up to `length` of them. Returns the count,
  // 0 when the peer closed, kTimedOut when nothing came in time, kError when the connection
  // failed (reset, or not valid): a failed connection keeps failing, so it is over as well.
  int Read(char* buffer, int length, int timeout_ms);
  static constexpr int kTimedOut = -1;
  static constexpr int kError = -2;
  // Writes all bytes; false on error.
  bool WriteAll(const char* data, int length);
  // Waits up to `timeout_ms` for room to write and writes as many of the `length` bytes as
  // fit without waiting more. Returns the count written (at least 1), kTimedOut when there was
  // no room in time, kError when the connection failed or is not valid. May run on one thread
  // while Read runs on another; for a writer that must not wait on a peer that stops reading
  // for longer than it takes to see that it is to end.
  int WriteSome(const char* data, int length, int timeout_ms);
  // Closes now (the peer's receive then completes with 0 bytes).
  void Close();

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class Listener;
};

// A listening socket on 127.0.0.1. Not thread-safe; one owner.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on 127.0.0.1:`port` (0: the system chooses; see Port()). A port another listener
  // holds gives kAddressInUse; the same port can be listened on again after Close. posix:
  // SO_REUSEADDR (no second listener either way on Linux); win32: SO_EXCLUSIVEADDRUSE, since
  // address reuse there would let a second listener share the port silently.
  SysError Listen(std::uint16_t port);
  std::uint16_t Port() const;
  // Waits up to `timeout_ms` for a connection; an invalid Connection on time-out or error.
  Connection Accept(int timeout_ms);
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace Tavrin::plat
