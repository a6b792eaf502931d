#pragma once

// TransContext: the handle on the plugin's transport: one completion port shared by all
// channels, its worker threads, the channels (kept alive here) and the default channel (a weak
// reference). It owns one TransContextPrivate and forwards every operation to it; without one
// the operations do nothing and return false or an empty pointer.
//
// Threads: construction, Initialize, ConnectChannel, SetDefaultChannel and destruction run on
// the owner's thread; DefaultChannel may be called from any thread once Initialize has run.
// The owner sets its stop flag before destroying the context, which ends the workers and the
// channels' retry threads; destruction waits for the workers.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace Tavrin {

class TransChannel;
class TransContextPrivate;

// Returns the framed route-registration request a channel sends first on each connection;
// called with a null argument.
using RegisterBuilder = std::function<std::string(const char* sender)>;

class TransContext {
 public:
  // `stop_flag` is the owner's (the Processor's) and must outlive the context.
  explicit TransContext(const std::atomic<bool>* stop_flag);
  ~TransContext();
  TransContext(const TransContext&) = delete;
  TransContext& operator=(const TransContext&) = delete;

  // Stores the registration builder (the name is kept, otherwise unused). Always true.
  bool Initialize(const char* name, RegisterBuilder builder);

  // Creates a channel named `name`, starts its connect to `address` and keeps it; empty on
  // failure (no completion port, no socket extension functions).
  std::shared_ptr<TransChannel> ConnectChannel(const char* address, const char* name);

  void SetDefaultChannel(std::shared_ptr<TransChannel> channel);
  // The default channel while it is alive, else empty.
  std::shared_ptr<TransChannel> DefaultChannel() const;

 private:
  friend class TransContextTestPeer;

  // The private part; outside the transport only its tests reach it.
  TransContextPrivate* Private() const { return impl_.get(); }

  std::unique_ptr<TransContextPrivate> impl_;
};

}  // namespace Tavrin
