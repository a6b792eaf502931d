#include "platform/DirWatch.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/posix/PosixError.h"

namespace Tavrin::plat {

namespace {

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

struct DirWatch::Impl {
  int inotify_fd = -1;
  int wake_fd = -1;
  // 8-byte units keep inotify_event records aligned.
  std::vector<std::uint64_t> buffer;
  std::size_t buffer_bytes = 0;
};

DirWatch::DirWatch() : impl_(std::make_unique<Impl>()) {}

DirWatch::~DirWatch() { Close(); }

SysError DirWatch::Open(const std::string& folder) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return PosixError(errno);
  // Writes to the entries directly in the folder; inotify never reports sub-folders' entries.
  if (inotify_add_watch(fd, folder.c_str(), IN_MODIFY | IN_ONLYDIR) < 0) {
    int error = errno;
    close(fd);
    return PosixError(error);
  }
  impl_->inotify_fd = fd;
  return SysError::Ok();
}

SysError DirWatch::CreateWaitEvent() {
  impl_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return impl_->wake_fd < 0 ? PosixError(errno) : SysError::Ok();
}

SysError DirWatch::Read(std::size_t buffer_bytes) {
  if (impl_->inotify_fd < 0 || impl_->wake_fd < 0) return PosixError(EBADF);
  // The kernel queues events by itself; a read only needs a buffer to take them into.
  impl_->buffer.assign((buffer_bytes + 7) / 8, 0);
  impl_->buffer_bytes = buffer_bytes;
  return SysError::Ok();
}

SysError DirWatch::Wait() {
  pollfd fds[2] = {{impl_->inotify_fd, POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) >= 0) return SysError::Ok();
    if (errno != EINTR) return PosixError(errno);
  }
}

void DirWatch::Wake() {
  if (impl_->wake_fd < 0) return;
  std::uint64_t one = 1;
  // A full counter (never reached) already wakes the poll; nothing to do on failure.
  [[maybe_unused]] ssize_t written = write(impl_->wake_fd, &one, sizeof one);
}

DirWatch::Outcome DirWatch::Collect(Change* first) {
  if (impl_->wake_fd >= 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t drained = read(impl_->wake_fd, &count, sizeof count);
  }
  if (impl_->inotify_fd < 0) return Outcome::kNothing;
  char* bytes = reinterpret_cast<char*>(impl_->buffer.data());
  ssize_t got = read(impl_->inotify_fd, bytes, impl_->buffer_bytes);
  if (got < 0) {
    // EINVAL: the buffer cannot hold the next event; the caller reads again with a larger one.
    return errno == EINVAL ? Outcome::kLost : Outcome::kNothing;
  }
  if (static_cast<std::size_t>(got) < sizeof(inotify_event)) return Outcome::kNothing;
  inotify_event event{};
  std::memcpy(&event, bytes, sizeof event);
  if ((event.mask & IN_Q_OVERFLOW) != 0) return Outcome::kLost;
  first->action = (event.mask & IN_MODIFY) != 0 ? Action::kModified : Action::kOther;
  const char* name = bytes + sizeof(inotify_event);
  first->name.assign(name, strnlen(name, event.len));
  return Outcome::kChange;
}

void DirWatch::Close() {
  CloseFd(&impl_->inotify_fd);
  CloseFd(&impl_->wake_fd);
}

bool DirWatch::Unsupported(const SysError& /*error*/) { return false; }

}  // namespace Tavrin::plat
