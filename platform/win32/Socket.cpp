#include "platform/Socket.h"

#include <mswsock.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32/SocketRecord.h"
#include "platform/win32/StreamSocket.h"
#include "platform/win32/WinError.h"

namespace Tavrin::plat {

namespace {

SOCKET Native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

SysError LastSocketError() { return WindowsError(static_cast<DWORD>(WSAGetLastError())); }

// WSA_IO_PENDING means the completion comes later; the mapping makes it kPending.
SysError OverlappedResult(int result) {
  if (result != SOCKET_ERROR) return SysError::Ok();
  return LastSocketError();
}

void Prepare(IoRecord* record, RecordOperation operation, SocketHandle socket) {
  record->Reset();
  record->impl()->operation = operation;
  record->impl()->socket = Native(socket);
}

sockaddr_in Ipv4(std::uint32_t address_host_order, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(address_host_order);
  return address;
}

}  // namespace

SysError StartSockets() {
  WSADATA data;
  int result = WSAStartup(0x0202, &data);
  return result == 0 ? SysError::Ok() : WindowsError(static_cast<DWORD>(result));
}

void EndSockets() { WSACleanup(); }

struct SocketExtensions::Impl {
  LPFN_CONNECTEX connect_ex = nullptr;
  LPFN_ACCEPTEX accept_ex = nullptr;
  LPFN_GETACCEPTEXSOCKADDRS get_accept_ex_sockaddrs = nullptr;
};

SocketExtensions::SocketExtensions() : impl_(std::make_unique<Impl>()) {}
SocketExtensions::~SocketExtensions() = default;

SysError SocketExtensions::Load(SocketHandle socket, SocketExtension which) {
  GUID guid;
  void* target;
  switch (which) {
    case SocketExtension::kConnectEx:
      guid = WSAID_CONNECTEX;
      target = &impl_->connect_ex;
      break;
    case SocketExtension::kAcceptEx:
      guid = WSAID_ACCEPTEX;
      target = &impl_->accept_ex;
      break;
    default:
      guid = WSAID_GETACCEPTEXSOCKADDRS;
      target = &impl_->get_accept_ex_sockaddrs;
      break;
  }
  DWORD bytes = 0;
  if (WSAIoctl(Native(socket), SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), target,
               sizeof(void*), &bytes, nullptr, nullptr) == SOCKET_ERROR) {
    return LastSocketError();
  }
  return SysError::Ok();
}

bool SocketExtensions::Loaded(SocketExtension which) const {
  switch (which) {
    case SocketExtension::kConnectEx:
      return impl_->connect_ex != nullptr;
    case SocketExtension::kAcceptEx:
      return impl_->accept_ex != nullptr;
    default:
      return impl_->get_accept_ex_sockaddrs != nullptr;
  }
}

SysError CreateTcpSocket(SocketHandle* socket) {
  SOCKET created = stream::Open();
  *socket = static_cast<SocketHandle>(created);
  if (created == INVALID_SOCKET) {
    *socket = kInvalidSocket;
    return LastSocketError();
  }
  // Non-blocking for the one plain call made on it, the zero-byte send of ProbeAlive: on a
  // blocking socket whose peer stopped reading, that send waits for room (wine does), and the
  // worker that probes would hang. Overlapped operations do not depend on this mode.
  stream::SetNonBlocking(created);
  return SysError::Ok();
}

SysError BindLoopback(SocketHandle socket, std::uint16_t port) {
  sockaddr_in address = Ipv4(INADDR_LOOPBACK, port);
  if (bind(Native(socket), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return LastSocketError();
  }
  return SysError::Ok();
}

SysError LocalPort(SocketHandle socket, std::uint16_t* port) {
  sockaddr_in address{};
  int length = sizeof(address);
  if (getsockname(Native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return LastSocketError();
  }
  *port = ntohs(address.sin_port);
  return SysError::Ok();
}

SysError ConnectWithData(const SocketExtensions& extensions, SocketHandle socket,
                         std::uint32_t address_host_order, std::uint16_t port, const char* data,
                         std::uint32_t length, IoRecord* record) {
  LPFN_CONNECTEX connect_ex = extensions.impl()->connect_ex;
  if (connect_ex == nullptr) return WindowsError(WSAEINVAL);
  if (address_host_order == 0) return WindowsError(WSAEADDRNOTAVAIL);
  sockaddr_in address = Ipv4(address_host_order, port);
  SysError error;
  // A socket whose last connect failed may answer the next one with WSAECONNABORTED, which
  // only clears the old attempt; the second call starts the new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Prepare(record, RecordOperation::kConnect, socket);
    DWORD sent = 0;
    if (connect_ex(Native(socket), reinterpret_cast<sockaddr*>(&address), sizeof(address),
                   const_cast<char*>(data), length, &sent, &record->impl()->overlapped)) {
      return SysError::Ok();
    }
    error = LastSocketError();
    if (error.code != WSAECONNABORTED) break;
  }
  return error;
}

SysError Receive(SocketHandle socket, char* buffer, std::uint32_t length, IoRecord* record) {
  Prepare(record, RecordOperation::kReceive, socket);
  WSABUF part{static_cast<ULONG>(length), buffer};
  DWORD received = 0;
  DWORD flags = 0;
  return OverlappedResult(
      WSARecv(Native(socket), &part, 1, &received, &flags, &record->impl()->overlapped, nullptr));
}

SysError Send(SocketHandle socket, const char* data, std::uint32_t length, IoRecord* record,
              bool* done_at_once, HeldSendFinish) {
  // Every send completes on the port, also one written at once.
  if (done_at_once != nullptr) *done_at_once = false;
  Prepare(record, RecordOperation::kSend, socket);
  WSABUF part{static_cast<ULONG>(length), const_cast<char*>(data)};
  DWORD sent = 0;
  return OverlappedResult(
      WSASend(Native(socket), &part, 1, &sent, 0, &record->impl()->overlapped, nullptr));
}

// The system writes posted sends on its own; a batch changes nothing here.
bool SendBatchHolds() { return false; }

bool PostedSendsStayInOrder() { return false; }

bool SendsCanFinishAtOnce() { return false; }
struct SendBatch::Held {};
SendBatch::SendBatch() = default;
SendBatch::~SendBatch() = default;
void SendBatch::Flush() {}
void SendBatch::FlushThisThread() {}
SendBatch::Holding::Holding(SendBatch*) : previous_(nullptr) {}
SendBatch::Holding::~Holding() = default;

bool ProbeAlive(SocketHandle socket) {
  // A full send buffer is no error: the connection is alive, the peer only slow.
  return send(Native(socket), "", 0, 0) != SOCKET_ERROR || WSAGetLastError() == WSAEWOULDBLOCK;
}

void ShutdownSocket(SocketHandle socket) { shutdown(Native(socket), SD_BOTH); }

void CloseSocket(SocketHandle socket) {
  // Pending operations are cancelled first, so that each reports its end on the port now:
  // wine otherwise keeps a pending send or receive of a closed socket until the peer goes, and
  // then writes its outcome into a record that its owner has long freed.
  CancelIoEx(reinterpret_cast<HANDLE>(Native(socket)), nullptr);
  closesocket(Native(socket));
}

}  // namespace Tavrin::plat
