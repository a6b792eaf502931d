#pragma once

// RouteMonitor: the monitor connections of bus-router, kept apart from its sockets and from
// the routing itself (RouteTable) so that they can be read and tested on their own.
//
// A connection asks to monitor with its first message: a route registration ("ReqType"
// "RegTrace", a "Sender" that is a route name) whose "Parameter" is {"Monitor": true}. Such a
// connection takes no route: nothing addressed to its name reaches it, and what it sends
// later is dropped (one log line each). Instead it receives, for every message that the router
// routes, one event from "Platform" under its name:
//
//   {"MsgType":"Request","ReqType":"Event","Sender":"Platform","Receiver":NAME,
//    "Sequence":"SEQnnnnnn","SessionId":..., "Parameter":{"Action":"Traffic","Parameter":
//      {"Time":"HH:MM:SS.mmm","From":ROUTE,"To":[ROUTE,...],"Kind":KIND,"Message":M}}}
//
// "From" is the route of the connection the message came on ("#N" before it registered, and
// "Platform" for an answer the router made itself), "To" the routes it was written to
// ("Platform" among them when it was addressed to the router or was a registration; empty when
// it was dropped), "Kind" the "ReqType" or "Response(RESULT)" as in the router's log, and
// "Message" the message as it arrived (a payload that is no JSON object comes as its text under
// "Text" instead). When the copy would not fit into a frame, "Message" is null and "Size"
// holds the payload's length in bytes. Monitors never see each other's traffic.
//
// Not thread-safe: the router calls it under its routing lock, as it calls RouteTable.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/message/Package.h"
#include "tools/RouteTable.h"

namespace Tavrin::tools {

class RouteMonitor {
 public:
  // Handles a payload of `connection` when it belongs to the monitor: the first payload of a
  // connection (`first`) that asks to monitor, or any payload of a connection that monitors.
  // Then true, with the log line (and an answer when the request asked for one) in *outcome;
  // false when the payload is the routing table's.
  bool Take(int connection, bool first, const std::string& payload, RouteOutcome* outcome);

  // Forgets a connection that closed; true when it was a monitor.
  bool Closed(int connection);

  bool Empty() const { return monitors_.empty(); }

  // The copies of what routing `payload` from `connection` did (`outcome`, as RouteTable
  // decided it), one frame for each monitor. `route_of` gives the route of a connection (empty
  // when it has none); `time` is the time text the records carry.
  std::vector<RoutedFrame> Observe(int connection, const std::string& payload,
                                   const RouteOutcome& outcome,
                                   const std::function<std::string(int)>& route_of,
                                   const std::string& time) const;

 private:
  struct Watcher {
    std::string name;
    std::string session;
  };
  std::vector<RoutedFrame> Copies(const Json::Value& record) const;

  std::map<int, Watcher> monitors_;  // connection -> its name and the session of its events
};

// The registration that makes a connection a monitor under `name`.
Package MonitorRequest(const std::string& name);

// One line for a person, without line feed, for a traffic event that a monitor received:
// "TIME FROM -> TO, TO: KIND JSON" ("(nobody)" when it went nowhere), the message as compact
// JSON; empty when `event` is no traffic event.
std::string TrafficLine(const Package& event);

// The time of day (UTC) as the router's log writes it: "HH:MM:SS.mmm".
std::string TimeOfDay();

}  // namespace Tavrin::tools
