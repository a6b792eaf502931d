/*
 * Wraps a Windows completion port and turns its packets into Completion values. Sockets are tied
 * to the port with Associate; their finished operations, and the bare keys sent by Post, come out
 * of Dequeue. An IoRecord carries the OVERLAPPED block of one operation, and Dequeue gets from
 * that block back to the record, so a record must outlive its operation.
 */
#include "platform/CompletionPort.h"

#include <mswsock.h>
#include <windows.h>
#include <winsock2.h>

#include <cstddef>

#include "platform/win32/SocketRecord.h"
#include "platform/win32/WinError.h"

namespace Tavrin::plat {

IoRecord::IoRecord() : impl_(std::make_unique<Impl>()) {
  Reset();
  impl_->self = this;
}
IoRecord::~IoRecord() = default;

void IoRecord::Reset() {
  // Clears what the last operation left, so the record can serve again; `self` is kept, as Dequeue
  // needs it. This must not run while the system still uses the block.
  ZeroMemory(&impl_->overlapped, sizeof(impl_->overlapped));
  impl_->operation = RecordOperation::kNone;
  impl_->socket = INVALID_SOCKET;
}

struct CompletionPort::Impl {
  HANDLE port = nullptr;
};

CompletionPort::CompletionPort() : impl_(std::make_unique<Impl>()) {}
CompletionPort::~CompletionPort() { Close(); }

SysError CompletionPort::Create() {
  if (impl_->port != nullptr) return SysError::Ok();
  // An invalid handle with no existing port asks for a new, empty port; the same function in
  // Associate adds a socket to it.
  impl_->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  if (impl_->port == nullptr) return WindowsError(GetLastError());
  return SysError::Ok();
}

bool CompletionPort::Valid() const { return impl_->port != nullptr; }

SysError CompletionPort::Associate(SocketHandle socket, std::uintptr_t key) {
  if (impl_->port == nullptr) return WindowsError(ERROR_INVALID_HANDLE);
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket));
  if (CreateIoCompletionPort(handle, impl_->port, static_cast<ULONG_PTR>(key), 0) == nullptr) {
    return WindowsError(GetLastError());
  }
  return SysError::Ok();
}

SysError CompletionPort::Post(std::uintptr_t key) {
  if (impl_->port == nullptr) return WindowsError(ERROR_INVALID_HANDLE);
  // The null OVERLAPPED marks the packet as having no record, so Dequeue returns just the key with
  // 0 bytes.
  if (!PostQueuedCompletionStatus(impl_->port, 0, static_cast<ULONG_PTR>(key), nullptr)) {
    return WindowsError(GetLastError());
  }
  return SysError::Ok();
}

bool CompletionPort::WaitingDequeuersForTesting(int* /*polling*/, int* /*sleeping*/) const {
  return false;
}

Completion CompletionPort::Dequeue(std::uint32_t timeout_ms) {
  Completion completion;
  if (impl_->port == nullptr) {
    completion.error = WindowsError(ERROR_INVALID_HANDLE);
    return completion;
  }
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  BOOL ok = GetQueuedCompletionStatus(impl_->port, &bytes, &key, &overlapped,
                                      timeout_ms == kInfinite ? INFINITE : timeout_ms);
  completion.ok = ok != FALSE;
  completion.bytes = bytes;
  completion.key = key;
  // Read straight away, before another system call can replace the thread's last error.
  DWORD last_error = ok ? 0 : GetLastError();
  if (!ok) completion.error = WindowsError(last_error);
  // No block means either a packet from Post, with `ok` true, or a wait that itself failed, such
  // as a time-out, with `ok` false. A failed operation does have a block and goes on below.
  if (overlapped == nullptr) return completion;
  // The OVERLAPPED block is the first member of the record's Impl.
  IoRecord::Impl* impl = reinterpret_cast<IoRecord::Impl*>(reinterpret_cast<char*>(overlapped) -
                                                           offsetof(IoRecord::Impl, overlapped));
  completion.record = impl->self;
  if (!ok && completion.error.kind == ErrorKind::kOther) {
    // The port's number may be a translated status that says little; the socket layer's
    // own result for the operation names the failure.
    DWORD moved = 0;
    DWORD flags = 0;
    if (!WSAGetOverlappedResult(impl->socket, overlapped, &moved, FALSE, &flags)) {
      SysError socket_error = WindowsError(static_cast<DWORD>(WSAGetLastError()));
      // Replaces the port's error only when the socket's own result maps to a more specific kind;
      // otherwise the first one stands.
      if (socket_error.kind != ErrorKind::kOther) completion.error = socket_error;
    }
  }
  if (ok && impl->operation == RecordOperation::kConnect) {
    // ConnectEx leaves the socket without its connected context until told so; shutdown and
    // getpeername need it.
    setsockopt(impl->socket, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0);
    BOOL one = TRUE;
    setsockopt(impl->socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof(one));
  }
  return completion;
}

void CompletionPort::Close() {
  if (impl_->port != nullptr) {
    CloseHandle(impl_->port);
    // Clearing the handle lets the destructor follow an explicit Close without closing twice, and
    // lets Create make a new port.
    impl_->port = nullptr;
  }
}

}  // namespace Tavrin::plat
