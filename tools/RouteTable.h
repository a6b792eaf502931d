#pragma once

// RouteTable: the routing decisions of bus-router, kept apart from its sockets so that they
// can be read and tested on their own.
//
// The table knows the open connections (by a number the router gives them) and the route
// name each registered with its first message. For every payload that arrives it says which
// frames go to which connections, which lines go into the router's log (one line each: a
// control character from a message is written as an escape, \n, \r, \t or \xHH), and whether
// the sending connection is to be closed. The rules:
//
// - The first message of a connection is its route registration under its "Sender"; a later
//   registration under the same name takes the route over. When the connection that holds a
//   route ends, the route falls back to the newest earlier connection of that name that is
//   still open (both steps are logged). A registration is answered only when it asks
//   for an answer ("NeedResponse" true): "Result" "Success". A first message that is no JSON
//   object, names no "Sender" or names "Platform" or "All" (which are no routes) closes the
//   connection.
// - Later messages go by "Receiver": to the route of that exact name; "All" to every other
//   route; "Platform" to the router itself. An "Ability" for "Platform" is acted on for its
//   "Actions" entry "Platform" (logged) and forwarded, with "Receiver" set to the route's
//   name, to every route that another "Actions" entry names.
// - The router answers a request that asks for an answer when nobody else will: a request to
//   "Platform" that it forwarded to nobody gets "Success"; a request to a receiver without a
//   route gets "Failure", "ErrCode" "999", "ErrMsg" "No route to [NAME]". Other messages to
//   nowhere are dropped. Every such decision is one log line.
// - A message or payload quoted in a log line is shortened to the first `message_limit` bytes
//   (at a whole UTF-8 character) and a marker with its full size; 0 quotes it whole.
//
// Not thread-safe: the router calls it under one lock.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "framework/message/Package.h"

namespace Tavrin::tools {

struct RoutedFrame {
  int connection;
  std::string frame;
};

struct RouteOutcome {
  std::vector<RoutedFrame> frames;  // to be written in this order
  std::vector<std::string> log;     // one line each, no line feed
  bool close = false;               // close the connection the payload came from
};

// How many bytes of a message a log line quotes by default.
constexpr std::size_t kLogMessageLimit = 2000;

class RouteTable {
 public:
  explicit RouteTable(std::size_t message_limit = kLogMessageLimit)
      : message_limit_(message_limit) {}

  RouteOutcome Open(int connection);
  RouteOutcome Receive(int connection, const std::string& payload);
  RouteOutcome Closed(int connection);
  // The log line for `size` bytes of `connection` that belonged to no frame; `head` holds
  // their beginning (as much of it as the line may quote, or more).
  RouteOutcome Skipped(int connection, const std::string& head, std::size_t size);

  // The registered route names, in name order.
  std::vector<std::string> Routes() const;
  // The name `connection` registered under; empty before it registered or once it closed.
  std::string RouteOf(int connection) const { return NameOf(connection); }

 private:
  // Receive before its log lines are made one line each.
  RouteOutcome Decide(int connection, const std::string& payload);
  RouteOutcome Register(int connection, const Package& message);
  void RouteToPlatform(int connection, const Package& message, RouteOutcome* outcome);
  void Deliver(int connection, const std::string& name, Package message, RouteOutcome* outcome);
  std::string NameOf(int connection) const;
  // `text` (a message or payload) as a log line quotes it.
  std::string Quote(const std::string& text) const;
  std::string Describe(const Package& message) const;

  std::map<int, std::string>
      connections_;                    // open connection -> its route ("" before it registered)
  std::map<std::string, int> routes_;  // route name -> the connection that holds it
  // Route name -> the open connections registered under it, in the order they registered.
  std::map<std::string, std::vector<int>> holders_;
  std::size_t message_limit_;
};

// Whether an app can register under `name`: not empty, and neither "Platform" (the router
// itself) nor "All" (every route). A first message with any other "Sender" is refused.
bool IsRouteName(const std::string& name);

// One readable line for a message: "SENDER -> RECEIVER: KIND SEQUENCE JSON", KIND being the
// "ReqType" of a request or "Response(RESULT)"; the JSON shortened as ShortenForLog does.
std::string DescribeMessage(const Package& message, std::size_t limit = 0);

// `text` with each control character written as an escape (\n, \r, \t, else \xHH), so that a
// log line stays one line whatever it quotes.
std::string OneLine(const std::string& text);

// `text` cut after `limit` bytes (0: never), at the start of a UTF-8 character, followed by
// "...[N bytes in all]", N being `full_size` when `text` is only the beginning of something
// that large, else its own size; unchanged when it is whole and no longer than `limit`.
std::string ShortenForLog(const std::string& text, std::size_t limit, std::size_t full_size = 0);

}  // namespace Tavrin::tools
