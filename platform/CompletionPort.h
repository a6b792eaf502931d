#pragma once

// The completion port: one queue of finished socket operations that worker threads take off
// one at a time, and the operation record that travels with each overlapped operation.
//
// Users: the transport context (one port for all channels, its workers dequeue) and the
// socket operations of Socket.h, which complete on the port their socket is associated with.
//
// Every operation that Socket.h starts with a record and reports as success or pending
// delivers exactly one completion to the port later, also when it finished at once. Post
// delivers a packet with a key and no record; one posted packet wakes one dequeuer.
//
// win32: an I/O completion port; a record embeds the OVERLAPPED block, and Dequeue recovers
// the record from the OVERLAPPED pointer the port returns. posix: an emulation with no thread
// of its own. An operation that can be done at once is done by the thread that starts it; the
// rest wait for their socket's readiness, which one of the threads in Dequeue waits for in
// epoll, and that thread performs them. Either way the same completion the Windows port would
// give is queued, and Dequeue takes it.
//
// Thread-safety: Associate, Post and Dequeue may be called from any thread at once; Create
// and Close only by the owner while no other thread uses the port.

#include <cstdint>
#include <memory>

#include "platform/SysError.h"

namespace Tavrin::plat {

// A socket as the platform names it: a Windows SOCKET value on win32, a registry number on
// posix (never reused while the process lives). 0 is "no socket".
using SocketHandle = std::uintptr_t;
constexpr SocketHandle kInvalidSocket = ~static_cast<SocketHandle>(0);

// The record of one overlapped operation. The caller owns it; it must stay alive and must not
// be used for another operation until its completion has been dequeued, or until its socket was
// closed and the port drained. `user` is the caller's own pointer, untouched by the platform.
class IoRecord {
 public:
  IoRecord();
  ~IoRecord();
  IoRecord(const IoRecord&) = delete;
  IoRecord& operator=(const IoRecord&) = delete;

  // Clears the system's part (the OVERLAPPED block on win32) for the next operation.
  void Reset();

  void* user = nullptr;

  // The platform's part: the OVERLAPPED block on win32; null on posix, which needs none.
  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// One dequeued packet. `record` is null for a posted packet and when nothing was dequeued
// (time-out or a closed port; then ok is false and error says why). For an operation, ok
// tells whether it succeeded, bytes how many bytes it moved and error its failure (kClosed
// when its socket was closed while it was pending, kRefused for a refused connect).
struct Completion {
  bool ok = false;
  std::uint32_t bytes = 0;
  std::uintptr_t key = 0;
  IoRecord* record = nullptr;
  SysError error;
};

class CompletionPort {
 public:
  static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

  CompletionPort();
  // Closes the port.
  ~CompletionPort();
  CompletionPort(const CompletionPort&) = delete;
  CompletionPort& operator=(const CompletionPort&) = delete;

  // Creates the port (concurrency: the system's default). Errors: kOther.
  SysError Create();
  bool Valid() const;

  // From now on the operations of `socket` complete on this port with `key`.
  // Requires: Valid(); the socket was not associated before.
  SysError Associate(SocketHandle socket, std::uintptr_t key);

  // Queues a packet with `key`, no bytes and no record.
  SysError Post(std::uintptr_t key);

  // Takes the next packet, blocking up to `timeout_ms` (kInfinite: without limit). Uses no CPU
  // while it waits.
  Completion Dequeue(std::uint32_t timeout_ms);

  // Releases the port; packets still queued are dropped. Requires: no thread is in Dequeue.
  void Close();

  // For tests that order dequeuers by their hand-offs: how many of them wait now, in the
  // system's poll (*polling: 0 or 1) and asleep behind that one (*sleeping). posix only; false
  // on win32, where the system keeps its waiters to itself.
  bool WaitingDequeuersForTesting(int* polling, int* sleeping) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace Tavrin::plat
