#pragma once

// The posix emulation of a completion port: the completion queue, the epoll descriptor, a
// wake-up eventfd and the thread that waits on them. One Reactor per CompletionPort; sockets
// associated with the port keep it alive through a shared pointer, so a socket used after its
// port was closed fails instead of touching freed memory.
//
// The reactor thread only learns that a socket is ready and calls HandleSocketReady (defined
// with the socket states in Socket.cpp), which performs the pending operations and queues
// their completions here. Thread-safe throughout.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/CompletionPort.h"

namespace Tavrin::plat {

class Reactor {
 public:
  // Creates the descriptors and starts the thread; null with *error set on failure.
  static std::shared_ptr<Reactor> Create(SysError* error);
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Watches `fd` (edge-triggered, readable and writable) and reports it as `id`.
  SysError Watch(int fd, std::uint64_t id);
  void Unwatch(int fd);

  // Queues one completion and wakes one dequeuer.
  void Queue(const Completion& completion);
  // Takes the oldest completion, waiting up to `timeout_ms` (CompletionPort::kInfinite: no
  // limit); false on time-out or once stopped with nothing queued.
  bool Dequeue(Completion* completion, std::uint32_t timeout_ms);

  // Ends the thread and drops what is queued; Watch fails afterwards. Idempotent.
  void Stop();
  bool Stopped() const;

 private:
  Reactor() = default;
  void Run();

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::deque<Completion> queue_;  // guarded by mutex_
  bool stopped_ = false;          // guarded by mutex_
  // For dequeuers that sleep: queue_'s size, a word they sleep on that every wake-up changes,
  // how many sleep, and whether Stop() has begun.
  std::atomic<std::uint32_t> queued_{0};
  std::atomic<std::uint32_t> wake_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stopping_{false};
};

// Performs whatever the socket `id` can do now; called by the reactor thread.
void HandleSocketReady(std::uint64_t id);

}  // namespace Tavrin::plat
