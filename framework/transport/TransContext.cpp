/*
 * Forwards the transport's public calls to the private part, whose full type is needed here to
 * create and destroy it.
 */
#include "framework/transport/TransContext.h"

#include "framework/transport/TransContextPrivate.h"
#include "log/Log.h"

namespace Tavrin {

namespace {
constexpr char kSource[] = "TransContext";
}  // namespace

// Starts the socket library only; the port and its workers come with the first ConnectChannel.
TransContext::TransContext(const std::atomic<bool>* stop_flag)
    : impl_(std::make_unique<TransContextPrivate>(stop_flag)) {}

TransContext::~TransContext() {
  TAVRIN_TRACE(trace, kSource, "Tavrin::TransContext::~TransContext");
  // Joins the workers, then stops the channels.
  impl_.reset();
}

// Belongs before ConnectChannel: without a builder the registration text is empty.
bool TransContext::Initialize(const char* name, RegisterBuilder builder) {
  return impl_ ? impl_->Initialize(name, std::move(builder)) : false;
}

// A non-empty result doesn't mean connected: a channel with a bad address is returned too.
std::shared_ptr<TransChannel> TransContext::ConnectChannel(const char* address, const char* name) {
  return impl_ ? impl_->ConnectChannel(address, name) : nullptr;
}

void TransContext::SetDefaultChannel(std::shared_ptr<TransChannel> channel) {
  if (impl_) impl_->SetDefaultChannel(std::move(channel));
}

std::shared_ptr<TransChannel> TransContext::DefaultChannel() const {
  return impl_ ? impl_->DefaultChannel() : nullptr;
}

}  // namespace Tavrin
