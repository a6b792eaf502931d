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
  }
  ready_.notify_one();
}

bool Reactor::Dequeue(Completion* completion, std::uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto has_work = [this] { return !queue_.empty() || stopped_; };
  if (timeout_ms == CompletionPort::kInfinite) {
    ready_.wait(lock, has_work);
  } else if (!ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms), has_work)) {
    return false;
  }
  if (queue_.empty()) return false;
  *completion = queue_.front();
  queue_.pop_front();
  return true;
}

void Reactor::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    queue_.clear();
  }
  ready_.notify_all();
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
