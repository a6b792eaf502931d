#pragma once

// The posix emulation of a completion port: the completion queue, the epoll descriptor and a
// wake-up eventfd. One Reactor per CompletionPort; sockets associated with the port keep it
// alive through a shared pointer, so a socket used after its port was closed fails instead of
// touching freed memory.
//
// There is no thread of its own: a dequeuer that finds the queue empty waits in epoll itself,
// performs what a ready socket can do now (HandleSocketReady, defined with the socket states in
// Socket.cpp) and takes the first completion that produced, so a received chunk reaches its
// handler on the thread that learnt of it. Every dequeuer waits in epoll at once; the kernel
// hands each socket edge and each wake-up to one of them. Completions queued by other threads
// (a send that finished at once, a post, a close) write the eventfd, one write for as long as
// its wake-up is pending; the dequeuer that takes it passes the wake on while packets remain.
// While every dequeuer is busy, socket readiness waits for the first to come back. Thread-safe
// throughout.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/CompletionPort.h"

namespace Tavrin::plat {

class Reactor {
 public:
  // Creates the descriptors; null with *error set on failure.
  static std::shared_ptr<Reactor> Create(SysError* error);
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Watches `fd` (edge-triggered, readable and writable) and reports it as `id`.
  SysError Watch(int fd, std::uint64_t id);
  void Unwatch(int fd);

  // Queues one completion. `wake`: a dequeuer is woken for it (false only from within
  // HandleSocketReady, whose dequeuer looks at the queue next).
  void Queue(const Completion& completion, bool wake);
  // Takes the oldest completion, waiting up to `timeout_ms` (CompletionPort::kInfinite: no
  // limit) and performing socket operations meanwhile; false on time-out or once stopped.
  bool Dequeue(Completion* completion, std::uint32_t timeout_ms);

  // Drops what is queued and wakes the dequeuers; Watch and Dequeue fail afterwards.
  // Idempotent.
  void Stop();
  bool Stopped() const;

 private:
  Reactor() = default;
  // Waits in epoll up to `wait_ms` (-1: no limit) and handles what it reports; true when the
  // eventfd's wake-up was among it.
  bool Poll(int wait_ms);
  // Takes the front completion. Requires: mutex_ held, queue_ not empty. True when a wake-up
  // must be passed on (the caller writes the eventfd after releasing the lock).
  bool TakeFront(Completion* completion);
  void WriteWake();

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  mutable std::mutex mutex_;
  std::deque<Completion> queue_;  // guarded by mutex_
  bool wake_pending_ = false;     // guarded by mutex_: the eventfd was written, not yet taken
  bool stopped_ = false;          // guarded by mutex_
};

// Performs whatever the socket `id` can do now; called by a dequeuer of the socket's port.
void HandleSocketReady(std::uint64_t id);

}  // namespace Tavrin::plat
