#pragma once

// What pagegate-web turns a page's WebSocket message into, and what it tells a page: the
// pure part of the front, apart from its sockets so that it can be read and tested alone.
//
// A page sends text messages, each one JSON object (normally with "Func" and "Param"). The
// front sends each to the plugin as the event the plugin serves, and gives every page JSON
// objects with a "Type":
//   "State"   {"Type":"State","Router":"connected"|"unreachable","SessionId":S,"Name":N,
//              "Plugin":P}: on connecting and whenever the router connection comes or goes
//   "Answer"  {"Type":"Answer","Sequence":S,"Result":R[,"ErrCode":C,"ErrMsg":M][,"Func":F]}:
//              the plugin's answer to one of the page's messages, or the time-out answer
//   "Error"   {"Type":"Error","ErrMsg":TEXT}: the front refused what the page sent
//   "Bus"     {"Type":"Bus","Message":M}: a message for the front's name that is no answer
//   "Traffic" {"Type":"Traffic","Time":..,"From":..,"To":[..],"Kind":..,"Message":M}: one
//              message the router routed (for pages that asked for the traffic)
//
// Thread-safe (no state).

#include <json/value.h>

#include <cstddef>
#include <string>

#include "framework/message/Package.h"
#include "tools/BusLink.h"

namespace Tavrin::tools {

// The largest payload a bus frame carries.
constexpr std::size_t kLargestBusPayload = kLargestPayload;

// Reads one page message: true when `text` is exactly one JSON object (nothing but white
// space after it); false with a text for the page in *error otherwise.
bool ReadWebMessage(const std::string& text, Json::Value* message, std::string* error);

// The event the front sends to `plugin` for a page's `message`: "MsgType" "Request",
// "ReqType" "Event", "Sender" `name`, "Receiver" `plugin`, "NeedResponse" true, "Timeout"
// `timeout_seconds` (how long the front waits for the answer), "Sequence" `sequence`,
// "SessionId" `session`, "Parameter" {"Action": "OnWebSocketReceive", "Parameter": message}.
Package WebEvent(const std::string& name, const std::string& plugin, const std::string& session,
                 const std::string& sequence, const Json::Value& message, unsigned timeout_seconds);

// What a page receives for the plugin's `response` to its `message`.
Json::Value AnswerFor(const Package& response, const Json::Value& message);
// What a page receives when no answer to `sequence` came in time: "Result" "Failure",
// "ErrCode" "998", "ErrMsg" "Response timeout.".
Json::Value TimeoutAnswer(const std::string& sequence, const Json::Value& message);
// {"Type":"Error","ErrMsg":text}.
Json::Value PageError(const std::string& text);
// {"Type":"Bus","Message":message}.
Json::Value BusForPage(const Json::Value& message);
// The page's form of a traffic event from the router's monitor; null when `event` is none.
Json::Value TrafficForPage(const Json::Value& event);

// Compact JSON text of `value`.
std::string Compact(const Json::Value& value);

}  // namespace Tavrin::tools
