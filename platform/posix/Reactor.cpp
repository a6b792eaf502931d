#include "platform/posix/Reactor.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "platform/posix/PosixError.h"

namespace Tavrin::plat {

namespace {

constexpr std::uint64_t kWakeId = 0;
constexpr int kEventsPerWait = 32;

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up so that a wait never ends early; 0 once it
// has passed.
int MsLeft(SteadyClock::time_point deadline) {
  const auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

}  // namespace

std::shared_ptr<Reactor> Reactor::Create(SysError* error) {
  std::shared_ptr<Reactor> reactor(new Reactor());
  reactor->epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  reactor->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (reactor->epoll_fd_ < 0 || reactor->wake_fd_ < 0) {
    *error = PosixError(errno);
    return nullptr;
  }
  // Edge-triggered: each write wakes one waiting dequeuer, not all of them.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.u64 = kWakeId;
  if (epoll_ctl(reactor->epoll_fd_, EPOLL_CTL_ADD, reactor->wake_fd_, &event) != 0) {
    *error = PosixError(errno);
    return nullptr;
  }
  *error = SysError::Ok();
  return reactor;
}

Reactor::~Reactor() {
  Stop();
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

SysError Reactor::Watch(int fd, std::uint64_t id) {
  if (Stopped()) return PosixError(EBADF);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u64 = id;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) return PosixError(errno);
  return SysError::Ok();
}

void Reactor::Unwatch(int fd) { epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

void Reactor::WriteWake() {
  std::uint64_t one = 1;
  ssize_t written = write(wake_fd_, &one, sizeof(one));
  (void)written;  // only a full counter fails, and then a wake-up is pending anyway
}

void Reactor::Queue(const Completion& completion, bool wake) {
  bool write_wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    queue_.push_back(completion);
    if (wake && !wake_pending_) {
      wake_pending_ = true;
      write_wake = true;
    }
  }
  if (write_wake) WriteWake();
}

bool Reactor::TakeFront(Completion* completion) {
  *completion = queue_.front();
  queue_.pop_front();
  if (queue_.empty() || wake_pending_) return false;
  wake_pending_ = true;
  return true;
}

bool Reactor::Poll(int wait_ms) {
  epoll_event events[kEventsPerWait];
  const int count = epoll_wait(epoll_fd_, events, kEventsPerWait, wait_ms);
  bool woken = false;
  for (int i = 0; i < count; ++i) {
    if (events[i].data.u64 == kWakeId) {
      woken = true;
    } else {
      HandleSocketReady(events[i].data.u64);
    }
  }
  if (woken) {
    // Read before the pending flag is cleared: a completion queued in between finds the flag
    // still set and is seen by the look at the queue that follows.
    std::uint64_t value = 0;
    ssize_t got = read(wake_fd_, &value, sizeof(value));
    (void)got;
  }
  return woken;
}

bool Reactor::Dequeue(Completion* completion, std::uint32_t timeout_ms) {
  const bool infinite = timeout_ms == CompletionPort::kInfinite;
  const SteadyClock::time_point deadline =
      infinite ? SteadyClock::time_point::max()
               : SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  bool woken = false;
  bool last_look = false;  // the time is up: the poll just made was the last one
  for (;;) {
    bool taken = false;
    bool pass_on = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (woken) wake_pending_ = false;
      if (stopped_) {
        // Every dequeuer leaves once stopped: each passes the wake-up on to the next.
        pass_on = true;
      } else if (!queue_.empty()) {
        taken = true;
        pass_on = TakeFront(completion);
      }
    }
    if (pass_on) WriteWake();
    if (taken) return true;
    if (pass_on || last_look) return false;
    int wait_ms = -1;
    if (!infinite) {
      wait_ms = MsLeft(deadline);
      last_look = wait_ms == 0;
    }
    woken = Poll(wait_ms);
  }
}

void Reactor::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    queue_.clear();
  }
  WriteWake();
}

bool Reactor::Stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

}  // namespace Tavrin::plat
