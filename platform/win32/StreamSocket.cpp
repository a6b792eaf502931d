#include "platform/win32/StreamSocket.h"

#include <windows.h>

namespace Tavrin::plat::stream {

namespace {

// 1 when ready (or failed, for the next call to report), 0 on time-out, -1 when the wait
// failed.
int WaitReady(SOCKET socket, bool for_write, int timeout_ms) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(socket, &ready);
  FD_SET(socket, &failed);
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int n = select(0, for_write ? nullptr : &ready, for_write ? &ready : nullptr, &failed,
                       timeout_ms < 0 ? nullptr : &limit);
  return n > 0 ? 1 : (n == 0 ? 0 : -1);
}

}  // namespace

SOCKET Open() {
  SOCKET socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket != INVALID_SOCKET || WSAGetLastError() != WSAEINVAL) return socket;
  // Systems before Windows 7 SP1 refuse the flag: the handle is made uninheritable right after
  // (a process started by another thread in between could still inherit it).
  socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (socket != INVALID_SOCKET) {
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  }
  return socket;
}

void SetNonBlocking(SOCKET socket) {
  u_long non_blocking = 1;
  ioctlsocket(socket, FIONBIO, &non_blocking);
}

void Prepare(SOCKET socket) {
  // An accepted socket need not take this from its listener.
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  SetNonBlocking(socket);
  BOOL one = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
}

int WaitReadable(SOCKET socket, int timeout_ms) { return WaitReady(socket, false, timeout_ms); }

int ReadSome(SOCKET socket, char* buffer, int length, int timeout_ms) {
  const int ready = WaitReadable(socket, timeout_ms);
  if (ready == 0) return kTimedOut;
  if (ready < 0) return kError;
  const int n = recv(socket, buffer, length, 0);
  if (n != SOCKET_ERROR) return n;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return kError;
  // Ready, yet nothing to read: a failure the wait saw and the read did not report counts.
  int error = 0;
  int size = sizeof(error);
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
    return kError;
  }
  return error != 0 ? kError : kTimedOut;
}

bool WriteAll(SOCKET socket, const char* data, int length) {
  int done = 0;
  while (done < length) {
    const int n = send(socket, data + done, length - done, 0);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return false;
    if (WaitReady(socket, true, -1) < 0) return false;
  }
  return true;
}

int WriteSome(SOCKET socket, const char* data, int length, int timeout_ms) {
  const int ready = WaitReady(socket, true, timeout_ms);
  if (ready == 0) return kTimedOut;
  if (ready < 0) return kError;
  // A failed connection is also "ready": the send then reports the failure.
  const int n = send(socket, data, length, 0);
  if (n > 0) return n;
  return n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK ? kTimedOut : kError;
}

void Close(SocketHandle socket) { closesocket(socket); }

}  // namespace Tavrin::plat::stream
