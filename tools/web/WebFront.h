#pragma once

// WebFront: the HTTP and WebSocket server of pagegate-web. It serves the console page at "/",
// takes WebSocket connections ("pages") at "/ws", and joins the bus twice: as the app `name`,
// which sends each page message to `plugin` as the "OnWebSocketReceive" event and receives
// the answers, and as a monitor of the router, whose traffic goes to the pages that asked for
// it ("/ws?traffic=1"). Both bus connections are made again, every half second, while the
// router is away; the pages stay connected meanwhile. See WebMessages.h for what a page sends
// and receives.
//
// Bounds:
// - a page message is at most kLargestBusPayload bytes, and the event that carries it must fit
//   into one bus frame; a larger one is read to its end, dropped, and answered with an
//   "Error";
// - at most kMaxPages pages at once; a further WebSocket request is answered with HTTP 503;
// - a page that stops reading holds up only itself: what it is sent waits in its own queue,
//   and a page whose queue already holds more than kPageQueueBytes when the next message for
//   it comes is disconnected (it loses nothing silently: it is gone, and reconnects);
// - a page that is silent for kIdleSeconds is pinged, and closed after as long again without
//   a sign of it;
// - an answer that does not come within `answer_seconds` (default kAnswerSeconds) is answered
//   "Failure" "998" "Response timeout."; the event says so in its "Timeout".
//
// Runs on one thread (Run's caller), which is the only one that touches its state.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Tavrin::tools {

constexpr int kMaxPages = 256;
constexpr std::size_t kPageQueueBytes = 4u << 20;
constexpr int kIdleSeconds = 30;
constexpr int kAnswerSeconds = 5;
constexpr int kLongestAnswerSeconds = 3600;

struct WebOptions {
  std::string router;             // the router's address, tcp:// or sock://
  std::string name = "PageGate";  // the front's app name on the bus
  std::string plugin = "Business_PageGate";
  std::string host = "127.0.0.1";       // where to listen
  std::uint16_t port = 8080;            // 0: a free one
  int answer_seconds = kAnswerSeconds;  // 1 to kLongestAnswerSeconds
};

class WebFront {
 public:
  explicit WebFront(WebOptions options);
  ~WebFront();
  WebFront(const WebFront&) = delete;
  WebFront& operator=(const WebFront&) = delete;

  // Binds the listening socket; false with the reason in *error. Then Port() is the port.
  bool Listen(std::string* error);
  std::uint16_t Port() const;
  // Serves until `stop` returns true (asked every 100 ms).
  void Run(bool (*stop)());

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Tavrin::tools
