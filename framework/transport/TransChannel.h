#pragma once

// TransChannel: the handle on one socket connection to the router. It owns its
// TransChannelPrivate, where all the work is done, and forwards to it; without one, Recv gives
// an empty Package and DoSend false. Channels exist only in shared ownership: the transport
// context creates and keeps them (TransContext::ConnectChannel).
//
// Recv has one consumer (the Processor's receive thread); any thread may call DoSend.
//
// Recv and DoSend are virtual so that the Processor's threads can be driven without sockets:
// a test derives a channel of its own (made with the protected constructor, no private part).

#include <memory>
#include <string>

#include "framework/message/Package.h"

namespace Tavrin {

class TransChannelPrivate;

class TransChannel {
 public:
  explicit TransChannel(std::unique_ptr<TransChannelPrivate> impl);
  virtual ~TransChannel();
  TransChannel(const TransChannel&) = delete;
  TransChannel& operator=(const TransChannel&) = delete;

  // The next received message, waiting at most about 500 ms; an empty Package (null root) when
  // nothing arrived in that time or there is no private part. The Package carries the
  // channel's id.
  virtual Package Recv();
  // The same, and the text the message arrived as in *text when it is the message's ToString()
  // byte for byte (ParseResult::compact), else empty: a reader that writes the message
  // unchanged can use the text instead. A channel of its own that does not override it gives
  // its Recv() and no text.
  virtual Package RecvWithText(std::string* text);
  // Hands back a message that Recv gave out, now done with: a later Recv may read the next
  // message into it, keeping what its tree holds for a message of the same shape instead of
  // building a new one. Kept only while nothing else shares it (a copy of the Package or a view
  // of its "Parameter" elsewhere leaves it to be destroyed as usual); for Recv's consumer.
  // Nothing for a channel without a private part.
  void Reuse(Package&& spent);

  // Sends `length` bytes of an already framed message (ToFramedString); false when the send
  // could not be posted or no room came for it under the send bound (the private part logs
  // why; TransChannelPrivate::DoSend tells when a send waits for room) or there is no private
  // part.
  virtual bool DoSend(const char* frame, int length);

  // Wakes a Recv that waits and every DoSend that waits for room, so that they see their
  // owner's stop flag at once; returns at once. Nothing for a channel without a private part.
  void WakeReceiver();

 protected:
  TransChannel();

 private:
  friend class TransContextPrivate;
  friend class TransChannelTestPeer;

  // The private part; null for a channel without one.
  TransChannelPrivate* Private() const { return impl_.get(); }

  std::unique_ptr<TransChannelPrivate> impl_;
};

}  // namespace Tavrin
