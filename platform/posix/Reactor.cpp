#include "platform/posix/Reactor.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>

#include "platform/Process.h"
#include "platform/posix/Futex.h"
#include "platform/posix/PosixError.h"

namespace Tavrin::plat {

namespace {
constexpr std::uint64_t kWakeId = 0;
constexpr int kEventsPerPoll = 32;
}  // namespace

std::shared_ptr<Reactor> Reactor::Create(SysError* error) {
  std::shared_ptr<Reactor> reactor(new Reactor());
  reactor->epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  reactor->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (reactor->epoll_fd_ < 0 || reactor->wake_fd_ < 0) {
    *error = PosixError(errno);
    return nullptr;
  }
  epoll_event event{};
  event.events = EPOLLIN;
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

SysError Reactor::WatchWrites(int fd, std::uint64_t id, bool writes) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (writes ? EPOLLOUT : 0u);
  event.data.u64 = id;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) != 0) return PosixError(errno);
  return SysError::Ok();
}

void Reactor::Unwatch(int fd) { epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

bool Reactor::MarkWakeUp() {
  // A sleeper already woken is on its way back to the queue and takes one completion there;
  // it does not count as there to be woken again.
  if (sleepers_ <= woken_) return false;
  ++woken_;
  wake_.fetch_add(1);
  return true;
}

void Reactor::Queue(const Completion& completion) { Queue(&completion, 1); }

void Reactor::Queue(const Completion* completions, std::size_t count) {
  if (count == 0) return;
  bool wake_sleeper = false;
  bool wake_poller = false;
  {
    MutexLock lock(mutex_);
    if (stopped_) return;
    const bool was_empty = queue_.empty();
    queue_.insert(queue_.end(), completions, completions + count);
    // The dequeuer handling what epoll reported takes the first completion itself.
    if (handling_ && was_empty && count == 1) return;
    wake_sleeper = MarkWakeUp();
    if (!wake_sleeper && polling_ && !handling_ && !wake_written_) {
      // Only the dequeuer in epoll is there to take them.
      wake_written_ = true;
      wake_poller = true;
    }
  }
  if (wake_sleeper) FutexWake(&wake_, 1);
  if (wake_poller) WakePoller();
}

void Reactor::WakePoller() {
  std::uint64_t one = 1;
  ssize_t written = write(wake_fd_, &one, sizeof(one));
  (void)written;
}

void Reactor::Poll(std::chrono::nanoseconds limit) {
  int timeout_ms = -1;
  if (limit.count() >= 0) {
    // Rounded up, so that a wait for less than a millisecond still waits.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
  epoll_event events[kEventsPerPoll];
  const int count = epoll_wait(epoll_fd_, events, kEventsPerPoll, timeout_ms);
  if (count < 0 && errno != EINTR) {
    SleepMs(10);  // not expected with a valid descriptor; never spin on it
    return;
  }
  if (count > 0) {
    MutexLock lock(mutex_);
    handling_ = true;
  }
  for (int i = 0; i < count; ++i) {
    if (events[i].data.u64 != kWakeId) {
      HandleSocketReady(events[i].data.u64, events[i].events);
      continue;
    }
    std::uint64_t value = 0;
    ssize_t got = read(wake_fd_, &value, sizeof(value));
    (void)got;
    MutexLock lock(mutex_);
    wake_written_ = false;
  }
}

bool Reactor::Dequeue(Completion* completion, std::uint32_t timeout_ms) {
  const bool endless = timeout_ms == CompletionPort::kInfinite;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  MutexLock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      *completion = queue_.front();
      queue_.pop_front();
      return true;
    }
    if (stopped_) return false;
    const std::chrono::nanoseconds left = Remaining(endless, deadline);
    if (left.count() == 0) {
      // Leaving empty-handed: when nobody waits in epoll now (this thread may have been the
      // one), a sleeper takes that over, or readiness would reach nobody until a sleeper's own
      // time ran out.
      if (!polling_ && MarkWakeUp()) {
        lock.Unlock();
        FutexWake(&wake_, 1);
      }
      return false;
    }
    if (!polling_) {
      polling_ = true;
      lock.Unlock();
      Poll(left);
      lock.Lock();
      polling_ = false;
      handling_ = false;
      // Someone else waits in epoll while what was found is handled, unless it is a single
      // completion, which this thread takes and handles before it comes back (see Reactor.h).
      const bool woken = queue_.size() > 1 && MarkWakeUp();
      if (woken) {
        lock.Unlock();
        FutexWake(&wake_, 1);
        lock.Lock();
      }
      continue;
    }
    const std::uint32_t seen = wake_.load();
    ++sleepers_;
    lock.Unlock();
    FutexWait(&wake_, seen, left);
    lock.Lock();
    --sleepers_;
    if (woken_ > 0) --woken_;
  }
}

void Reactor::Stop() {
  {
    MutexLock lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    queue_.clear();
    wake_.fetch_add(1);
  }
  FutexWake(&wake_, INT_MAX);
  WakePoller();  // a dequeuer in epoll wakes and sees the stopped flag
}

void Reactor::Waiting(int* polling, int* sleeping) const {
  MutexLock lock(mutex_);
  *polling = polling_ && !handling_ ? 1 : 0;
  *sleeping = sleepers_ - woken_;
}

bool Reactor::Stopped() const {
  MutexLock lock(mutex_);
  return stopped_;
}

}  // namespace Tavrin::plat
