/*
 * Moves bytes over socket descriptors, with poll providing the time limits. ReadSome and WriteSome
 * first wait for readiness, then make one transfer that does not block, and return a count,
 * kTimedOut or kError. WriteAll skips the wait and blocks in send until everything is out. The
 * SocketHandle forms cast to a descriptor and forward.
 */
#include "platform/posix/StreamSocket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Tavrin::plat::stream {

namespace {

// 1 when ready for `events` (or failed, for the next call to report), 0 on time-out, -1 when
// the wait failed.
int WaitReady(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int n = poll(&entry, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? 1 : n;
  }
}

}  // namespace

int WaitReadable(int fd, int timeout_ms) { return WaitReady(fd, POLLIN, timeout_ms); }

// A result of 0 for a nonzero `length` means the peer has finished sending, which is distinct from
// kTimedOut.
int ReadSome(int fd, char* buffer, int length, int timeout_ms) {
  const int ready = WaitReadable(fd, timeout_ms);
  if (ready == 0) return kTimedOut;
  if (ready < 0) return kError;
  for (;;) {
    // Only what the wait announced: a read never outlasts the time-out.
    const ssize_t n = recv(fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Readiness can be gone by the time of the recv; that is reported as a time-out, so the caller
    // may simply try again.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kTimedOut : kError;
    return static_cast<int>(n);
  }
}

bool WriteAll(int fd, const char* data, int length) {
  int done = 0;
  while (done < length) {
    // send may take only part: with 10 bytes and a first send of 4, the next starts at data + 4
    // with 6 left. MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would by
    // default end the process.
    const ssize_t n = send(fd, data + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<int>(n);
  }
  return true;
}

int WriteSome(int fd, const char* data, int length, int timeout_ms) {
  const int ready = WaitReady(fd, POLLOUT, timeout_ms);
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

int ReadSome(SocketHandle socket, char* buffer, int length, int timeout_ms) {
  return ReadSome(static_cast<int>(socket), buffer, length, timeout_ms);
}

bool WriteAll(SocketHandle socket, const char* data, int length) {
  return WriteAll(static_cast<int>(socket), data, length);
}

int WriteSome(SocketHandle socket, const char* data, int length, int timeout_ms) {
  return WriteSome(static_cast<int>(socket), data, length, timeout_ms);
}

void Close(SocketHandle socket) { close(static_cast<int>(socket)); }

}  // namespace Tavrin::plat::stream
