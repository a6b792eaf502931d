#include "platform/posix/Reactor.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "platform/posix/Futex.h"
#include "platform/posix/PosixError.h"

namespace Tavrin::plat {

namespace {
constexpr std::uint64_t kWakeId = 0;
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
  reactor->thread_ = std::thread(&Reactor::Run, reactor.get());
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

void Reactor::Queue(const Completion& completion) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    queue_.push_back(completion);
    queued_.store(static_cast<std::uint32_t>(queue_.size()));
  }
  // A dequeuer counts itself a sleeper before it looks at queued_ and sleeps, and the count
  // is read after queued_ was raised: one of the two sees the other.
  if (sleepers_.load() != 0) {
    wake_.fetch_add(1);
    FutexWake(&wake_, 1);
  }
}

bool Reactor::Dequeue(Completion* completion, std::uint32_t timeout_ms) {
  const bool endless = timeout_ms == CompletionPort::kInfinite;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!queue_.empty()) {
        *completion = queue_.front();
        queue_.pop_front();
        queued_.store(static_cast<std::uint32_t>(queue_.size()));
        return true;
      }
      if (stopped_) return false;
    }
    const std::chrono::nanoseconds left = Remaining(endless, deadline);
    if (left.count() == 0) return false;
    const std::uint32_t seen = wake_.load();
    sleepers_.fetch_add(1);
    if (queued_.load() == 0 && !stopping_.load()) FutexWait(&wake_, seen, left);
    sleepers_.fetch_sub(1);
  }
}

void Reactor::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    queue_.clear();
    queued_.store(0);
  }
  stopping_.store(true);
  wake_.fetch_add(1);
  FutexWake(&wake_, INT_MAX);
  std::uint64_t one = 1;
  // The thread wakes on the eventfd and sees the stopped flag.
  ssize_t written = write(wake_fd_, &one, sizeof(one));
  (void)written;
  if (thread_.joinable()) thread_.join();
}

bool Reactor::Stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

void Reactor::Run() {
  epoll_event events[32];
  for (;;) {
    int count = epoll_wait(epoll_fd_, events, 32, -1);
    if (count < 0 && errno != EINTR) return;
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 != kWakeId) HandleSocketReady(events[i].data.u64);
    }
    if (Stopped()) return;
  }
}

}  // namespace Tavrin::plat
