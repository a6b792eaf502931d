/*
 * Forwards calls to the private part, checking for null each time so a derived channel can run
 * without one.
 */
#include "framework/transport/TransChannel.h"

#include "framework/transport/TransChannelPrivate.h"

namespace Tavrin {

TransChannel::TransChannel(std::unique_ptr<TransChannelPrivate> impl) : impl_(std::move(impl)) {}

TransChannel::TransChannel() = default;

// Defined here because deleting impl_ needs the complete TransChannelPrivate, which the header
// only forward-declares.
TransChannel::~TransChannel() = default;

Package TransChannel::Recv() { return impl_ ? impl_->Recv() : Package(); }

Package TransChannel::RecvWithText(std::string* text) {
  if (impl_) return impl_->Recv(text);
  // Unlike the private part's Recv, this path needs a non-null text.
  text->clear();
  // Dispatches virtually, so a derived channel's own Recv supplies the message.
  return Recv();
}

void TransChannel::Reuse(Package&& spent) {
  if (impl_) impl_->Reuse(std::move(spent));
}

bool TransChannel::DoSend(const char* frame, int length) {
  return impl_ ? impl_->DoSend(frame, length) : false;
}

void TransChannel::WakeReceiver() {
  if (impl_) impl_->WakeReceiver();
}

}  // namespace Tavrin
