#include "platform/posix/StreamSocket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

namespace Tavrin::plat::stream {

int WaitReadable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    const int n = poll(&entry, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? 1 : n;
  }
}

int ReadSome(int fd, char* buffer, int length, int timeout_ms) {
  const int ready = WaitReadable(fd, timeout_ms);
  if (ready == 0) return kTimedOut;
  if (ready < 0) return kError;
  for (;;) {
    // Only what the wait announced: a read never outlasts the time-out.
    const ssize_t n = recv(fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kTimedOut : kError;
    return static_cast<int>(n);
  }
}

bool WriteAll(int fd, const char* data, int length) {
  int done = 0;
  while (done < length) {
    const ssize_t n = send(fd, data + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<int>(n);
  }
  return true;
}

int WriteSome(int fd, const char* data, int length, int timeout_ms) {
  pollfd entry{fd, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&entry, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return kTimedOut;
  if (ready < 0) return kError;
  for (;;) {
    // A failed connection is also "ready": the send then reports the failure.
    const ssize_t n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kTimedOut : kError;
    return n == 0 ? kError : static_cast<int>(n);
  }
}

}  // namespace Tavrin::plat::stream
