#pragma once

// The posix emulation of a completion port: the completion queue, the epoll descriptor and a
// wake-up eventfd. One Reactor per CompletionPort; sockets associated with the port keep it
// alive through a shared pointer, so a socket used after its port was closed fails instead of
// touching freed memory.
//
// There is no thread of its own: as with a real completion port, the threads that dequeue
// are the ones the system's readiness reaches. One dequeuer at a time, finding the queue
// empty, waits in epoll; the others sleep on a futex word. The one in epoll calls
// HandleSocketReady (defined with the socket states in Socket.cpp) for each socket that is
// ready, which performs the pending operations and queues their completions here. When that
// queued a single completion, it takes it itself and comes back to epoll once it has handled it:
// a completion handler is short, and waking another thread first put the wake-up (several µs on
// a virtual machine) on the path of every received message before its handler ran. When it
// queued more, it wakes a sleeper to wait in epoll in its place and goes back to the queue.
// Either of the two may take what was queued, and the woken one often gets there first;
// whoever finds the queue empty waits in epoll. (Taking the first completion before that
// wake-up, so that it never changes threads, measured slower: the scheduler then tends to put
// the woken sleeper behind the thread that handles the completion, and the threads after it
// behind that one.) A completion queued from elsewhere wakes a sleeper, or, with none, the
// dequeuer in epoll through the eventfd. A dequeuer that leaves at its time limit while nobody
// waits in epoll wakes a sleeper to wait there in its place. Thread-safe throughout.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/CompletionPort.h"
#include "platform/Mutex.h"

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
  // Watches `fd` for room to write as well, or no longer. An edge reports every side that is
  // ready, so a socket watched for writing while nothing waits to be written would bring its
  // sending side into every arrival of data.
  SysError WatchWrites(int fd, std::uint64_t id, bool writes);
  void Unwatch(int fd);

  // Queues one completion and wakes one dequeuer.
  void Queue(const Completion& completion);
  // Queues `count` completions at once, in order, and wakes one dequeuer for them all: it
  // takes them one after another, as a socket's completions are cheap and handled in order.
  void Queue(const Completion* completions, std::size_t count);
  // Takes the oldest completion, waiting up to `timeout_ms` (CompletionPort::kInfinite: no
  // limit); false on time-out or once stopped with nothing queued.
  bool Dequeue(Completion* completion, std::uint32_t timeout_ms);

  // How many dequeuers wait now: in epoll, not handling what it found (*polling, 0 or 1), and
  // asleep, not yet woken (*sleeping).
  void Waiting(int* polling, int* sleeping) const;

  // Ends every wait and drops what is queued; Watch fails afterwards. Idempotent.
  void Stop();
  bool Stopped() const;

 private:
  Reactor() = default;
  // Waits in epoll up to `limit` and handles what is ready. Requires: polling_ taken.
  void Poll(std::chrono::nanoseconds limit);
  // Claims a wake-up for one sleeping dequeuer not yet woken; false when there is none.
  // Requires: the caller's futex wake follows the unlock.
  bool MarkWakeUp() TAVRIN_REQUIRES(mutex_);
  // Makes the dequeuer in epoll return through the eventfd.
  void WakePoller();

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  mutable Mutex mutex_;
  std::deque<Completion> queue_ TAVRIN_GUARDED_BY(mutex_);
  bool stopped_ TAVRIN_GUARDED_BY(mutex_) = false;
  bool polling_ TAVRIN_GUARDED_BY(mutex_) = false;       // a dequeuer waits in (or goes to) epoll
  bool handling_ TAVRIN_GUARDED_BY(mutex_) = false;      // that dequeuer handles what epoll gave
  bool wake_written_ TAVRIN_GUARDED_BY(mutex_) = false;  // the eventfd holds an unread wake-up
  int sleepers_ TAVRIN_GUARDED_BY(mutex_) = 0;           // dequeuers asleep on wake_
  int woken_ TAVRIN_GUARDED_BY(mutex_) = 0;              // of those, woken and not yet back
  // The word the sleepers sleep on: every wake-up changes it, under mutex_.
  std::atomic<std::uint32_t> wake_{0};
};

// Performs what the socket `id` can do now on the sides that epoll's `events` concern; called
// by the dequeuer that waits in epoll.
void HandleSocketReady(std::uint64_t id, std::uint32_t events);

}  // namespace Tavrin::plat
