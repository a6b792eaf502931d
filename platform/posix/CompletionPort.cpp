/*
 * Passes the calls of a completion port on to a Reactor, which queues the completions and hands
 * them out. Create has to succeed first: before it, and again after Close, Associate, Post and
 * Dequeue answer with EBADF. Associate ties a socket to the reactor under a key, while Post queues
 * a completion that belongs to no socket operation.
 */
#include "platform/CompletionPort.h"

#include <errno.h>

#include "platform/posix/PosixError.h"
#include "platform/posix/Reactor.h"

namespace Tavrin::plat {

// The posix record carries nothing of the system: the reactor keeps the pointer itself, and
// impl() stays null.
struct IoRecord::Impl {};

IoRecord::IoRecord() = default;
IoRecord::~IoRecord() = default;
void IoRecord::Reset() {}

struct CompletionPort::Impl {
  std::shared_ptr<Reactor> reactor;
};

// Defined in Socket.cpp: hands the socket's operations to the reactor of a port.
SysError AttachSocket(SocketHandle socket, const std::shared_ptr<Reactor>& reactor,
                      std::uintptr_t key);

CompletionPort::CompletionPort() : impl_(std::make_unique<Impl>()) {}
CompletionPort::~CompletionPort() { Close(); }

SysError CompletionPort::Create() {
  // A repeated Create keeps the reactor, and with it the sockets already attached.
  if (impl_->reactor) return SysError::Ok();
  SysError error;
  impl_->reactor = Reactor::Create(&error);
  return error;
}

bool CompletionPort::Valid() const { return impl_->reactor != nullptr; }

SysError CompletionPort::Associate(SocketHandle socket, std::uintptr_t key) {
  if (!impl_->reactor) return PosixError(EBADF);
  return AttachSocket(socket, impl_->reactor, key);
}

SysError CompletionPort::Post(std::uintptr_t key) {
  if (!impl_->reactor) return PosixError(EBADF);
  Completion completion;
  completion.ok = true;
  completion.key = key;
  impl_->reactor->Queue(completion);
  return SysError::Ok();
}

Completion CompletionPort::Dequeue(std::uint32_t timeout_ms) {
  Completion completion;
  if (!impl_->reactor) {
    completion.error = PosixError(EBADF);
    return completion;
  }
  if (!impl_->reactor->Dequeue(&completion, timeout_ms)) {
    // Starts from a fresh record, so that nothing the reactor may have written reaches the caller
    // beside the time-out.
    completion = Completion();
    completion.error = PosixError(ETIMEDOUT);
  }
  return completion;
}

bool CompletionPort::WaitingDequeuersForTesting(int* polling, int* sleeping) const {
  if (!impl_->reactor) return false;
  impl_->reactor->Waiting(polling, sleeping);
  return true;
}

void CompletionPort::Close() {
  if (!impl_->reactor) return;
  // Stop comes before the reset, since dropping this reference does not end a reactor that others
  // still share.
  impl_->reactor->Stop();
  impl_->reactor.reset();
}

}  // namespace Tavrin::plat
