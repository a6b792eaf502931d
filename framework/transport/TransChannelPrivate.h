#pragma once

// TransChannelPrivate: the working half of a channel (the socket, its connect and receive).
// This first cut only carries what the handle forwards to; nothing is received or sent yet.

#include "framework/Package.h"

namespace Tavrin {

class TransChannelPrivate {
 public:
  TransChannelPrivate() = default;
  TransChannelPrivate(const TransChannelPrivate&) = delete;
  TransChannelPrivate& operator=(const TransChannelPrivate&) = delete;

  // The next received message, or an empty Package.
  Package Recv() { return Package(); }
  // False: nothing can be sent yet.
  bool DoSend(const char* /*frame*/, int /*length*/) { return false; }
};

}  // namespace Tavrin
