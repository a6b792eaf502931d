// Stop requests on posix: SIGINT and SIGTERM note the request and write one byte into a pipe,
// the only thing a signal handler may safely do to wake a waiting thread.

#include "platform/Signal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace Tavrin::plat {

namespace {

std::atomic<bool> g_requested{false};
std::atomic<int> g_wake_write{-1};
int g_wake_read = -1;
std::once_flag g_once;
bool g_installed = false;

void OnStopSignal(int) {
  const int saved = errno;
  g_requested.store(true);
  const int fd = g_wake_write.load();
  if (fd >= 0) {
    const char byte = 1;
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

void Install() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_wake_read = fds[0];
  g_wake_write.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  g_installed =
      sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

}  // namespace

bool CatchStopRequests() {
  std::call_once(g_once, Install);
  return g_installed;
}

bool StopRequested() { return g_requested.load(); }

bool WaitForStopRequest(std::uint32_t ms) {
  if (g_requested.load()) return true;
  if (g_wake_read < 0) {
    if (ms > 0) poll(nullptr, 0, static_cast<int>(ms));
    return g_requested.load();
  }
  pollfd entry{g_wake_read, POLLIN, 0};
  // The byte stays in the pipe, so that every waiter (and every later wait) sees it.
  int n;
  do {
    n = poll(&entry, 1, ms == 0xFFFFFFFFu ? -1 : static_cast<int>(ms));
  } while (n < 0 && errno == EINTR && !g_requested.load());
  return g_requested.load();
}

}  // namespace Tavrin::plat
