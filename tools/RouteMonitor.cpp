/*
 * Turns the router's decisions into event copies for the connections that monitor it. Take sees a
 * payload before the routing table may act on it, since a connection that registered there would
 * hold a route. After a payload is routed, Observe rebuilds what happened from the outcome's
 * frames, and Copies wraps each record into one framed event per monitor. Both work from
 * monitors_, which Take fills and Closed empties. MonitorRequest and TrafficLine serve the other
 * end: they build the request and print the events.
 */
#include "tools/RouteMonitor.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/Clock.h"
#include "tools/BusLink.h"

namespace Tavrin::tools {

namespace {

// Room for the event around a record: its addressing members and the monitor's name.
constexpr std::size_t kEnvelope = 1024;

// The fallbacks run from "ReqType" to "MsgType" to a fixed word: a request without "ReqType" shows
// as "Request", and an empty object as "Message".
std::string Kind(const Json::Value& root) {
  const std::string type = TextMember(root, "MsgType");
  if (type == "Response") return "Response(" + TextMember(root, "Result") + ")";
  const std::string request = TextMember(root, "ReqType");
  return request.empty() ? (type.empty() ? "Message" : type) : request;
}

// Requiring an object matters because JsonCpp raises an error when a member is looked up by name
// in an array or a number.
bool Read(const std::string& text, Package* message) {
  return message->Parse(text).ok && message->Root().isObject();
}

// The payload of a frame made by Package::ToFramedString: what follows its second line feed.
std::string PayloadOf(const std::string& frame) {
  // Starting at index 1 steps over the line feed that opens the frame, so the match is the end of
  // the header. Later line feeds stay part of the payload.
  const std::size_t header_end = frame.find('\n', 1);
  return header_end == std::string::npos ? std::string() : frame.substr(header_end + 1);
}

// "Monitor" must be the JSON value true; the text "true" or the number 1 does not count. The
// object test has to come before the lookup inside "Parameter".
bool AsksToMonitor(const Package& message) {
  const Json::Value& root = message.Root();
  const Json::Value& parameter = root["Parameter"];
  return TextMember(root, "ReqType") == "RegTrace" && IsRouteName(TextMember(root, "Sender")) &&
         parameter.isObject() && parameter["Monitor"].isBool() && parameter["Monitor"].asBool();
}

}  // namespace

// AsksToMonitor has to recognise this request, so the member's name and its boolean type must
// change in both places together.
Package MonitorRequest(const std::string& name) {
  Package request = RegistrationRequest(name);
  request.Root()["Parameter"]["Monitor"] = true;
  return request;
}

// Unpacks two nested "Parameter" objects: the outer one names the action, the inner one is the
// record that Observe built.
std::string TrafficLine(const Package& event) {
  const Json::Value& parameter = event.Root()["Parameter"];
  if (!parameter.isObject() || TextMember(parameter, "Action") != "Traffic" ||
      !parameter["Parameter"].isObject()) {
    return std::string();
  }
  const Json::Value& record = parameter["Parameter"];
  std::string to;
  const Json::Value& targets = record["To"];
  // A "To" that is no array yields no names, so the line says "(nobody)". An entry that is no
  // string shows as "?".
  for (Json::ArrayIndex i = 0; targets.isArray() && i < targets.size(); ++i) {
    to += (to.empty() ? "" : ", ") + (targets[i].isString() ? targets[i].asString() : "?");
  }
  std::string body;
  // The order matches what Copies leaves behind: in a cut record "Message" is null and "Text" is
  // gone, so only "Size" is left to print.
  if (record["Message"].isObject()) {
    Package message;
    message.Root() = record["Message"];
    body = message.ToString();
  } else if (record["Text"].isString()) {
    // Serializing the text as a JSON string escapes its line feeds, which keeps the result on one
    // line.
    Package text;
    text.Root() = record["Text"];
    body = text.ToString();
  } else if (record["Size"].isUInt64()) {
    body = "(" + std::to_string(record["Size"].asUInt64()) + " bytes, too large to copy)";
  }
  return TextMember(record, "Time") + " " + TextMember(record, "From") + " -> " +
         (to.empty() ? std::string("(nobody)") : to) + ": " + TextMember(record, "Kind") + " " +
         body;
}

std::string TimeOfDay() {
  using namespace std::chrono;
  // Milliseconds since the epoch are split into whole seconds and a rest: 3723004 gives 3723
  // seconds, which is 01:02:03, and .004.
  const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::tm parts{};
  plat::UtcCalendar(static_cast<std::int64_t>(now / 1000), &parts);
  char text[16];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min,
                parts.tm_sec, static_cast<int>(now % 1000));
  return text;
}

// True means the payload is used up and must not reach the routing table. A connection can become
// a monitor only with its first payload; one that already has a route cannot switch later.
bool RouteMonitor::Take(int connection, bool first, const std::string& payload,
                        RouteOutcome* outcome) {
  const std::string number = "#" + std::to_string(connection);
  auto found = monitors_.find(connection);
  if (found != monitors_.end()) {
    outcome->log.push_back(number + " (monitor " + found->second.name +
                           "): a monitor's message is not routed; dropped");
    return true;
  }
  Package message;
  if (!first || !Read(payload, &message) || !AsksToMonitor(message)) return false;
  const std::string name = TextMember(message.Root(), "Sender");
  // The session is made once per connection, so a monitor sees the same "SessionId" in all its
  // events, while "Sequence" changes with each.
  monitors_[connection] = Watcher{name, name + Package::GenSequence()};
  outcome->log.push_back(number + " monitors the traffic as " + name);
  const Json::Value& root = message.Root();
  if (root["NeedResponse"].isBool() && root["NeedResponse"].asBool()) {
    outcome->frames.push_back({connection, MakeAnswer(message, "").ToFramedString()});
  }
  return true;
}

bool RouteMonitor::Closed(int connection) { return monitors_.erase(connection) > 0; }

// Expects the outcome of routing this same payload. One payload can yield several records: a
// request to an absent route gives one with an empty "To", then a second one from "Platform" with
// the router's answer.
std::vector<RoutedFrame> RouteMonitor::Observe(int connection, const std::string& payload,
                                               const RouteOutcome& outcome,
                                               const std::function<std::string(int)>& route_of,
                                               const std::string& time) const {
  std::vector<RoutedFrame> frames;
  // Without monitors nothing is parsed or copied, so ordinary routing does not pay for this.
  if (monitors_.empty()) return frames;
  const auto name_of = [&route_of](int id) {
    const std::string name = route_of(id);
    return name.empty() ? "#" + std::to_string(id) : name;
  };
  Package message;
  const bool readable = Read(payload, &message);
  const bool request = readable && TextMember(message.Root(), "MsgType") == "Request";

  Json::Value record(Json::objectValue);
  record["Time"] = time;
  record["From"] = name_of(connection);
  record["Kind"] = readable ? Kind(message.Root()) : std::string("Unreadable");
  // The reference stays usable while "Message" or "Text" is added below, because JsonCpp keeps an
  // object's members in a std::map.
  Json::Value& to = record["To"] = Json::Value(Json::arrayValue);
  std::vector<Json::Value> answers;
  for (const RoutedFrame& routed : outcome.frames) {
    Package copy;
    const bool copy_readable = Read(PayloadOf(routed.frame), &copy);
    // The router turns a request into a response only when it answers the request itself.
    if (request && copy_readable && TextMember(copy.Root(), "MsgType") == "Response") {
      Json::Value answer(Json::objectValue);
      answer["Time"] = time;
      answer["From"] = "Platform";
      answer["To"].append(name_of(routed.connection));
      answer["Kind"] = Kind(copy.Root());
      answer["Message"] = copy.Root();
      answers.push_back(answer);
    } else {
      to.append(name_of(routed.connection));
    }
  }
  // No frame goes to the router itself, so its part as a receiver has to be added by hand.
  if (readable && TextMember(message.Root(), "Receiver") == "Platform") to.append("Platform");
  if (readable) {
    record["Message"] = message.Root();
  } else {
    record["Text"] = payload;
  }

  // The message's own record goes first, so that a monitor reads a request before the answer to
  // it.
  frames = Copies(record);
  for (const Json::Value& answer : answers) {
    std::vector<RoutedFrame> copies = Copies(answer);
    frames.insert(frames.end(), copies.begin(), copies.end());
  }
  return frames;
}

std::vector<RoutedFrame> RouteMonitor::Copies(const Json::Value& record) const {
  Package event;
  Json::Value& root = event.Root();
  root["MsgType"] = "Request";
  root["ReqType"] = "Event";
  root["Sender"] = "Platform";
  root["Parameter"]["Action"] = "Traffic";
  root["Parameter"]["Parameter"] = record;
  // The size is taken before the receiver, sequence and session are filled in; kEnvelope keeps
  // room for them.
  if (event.ToString().size() + kEnvelope > kLargestPayload) {
    // Too large to be copied into a frame: the record says how large it was instead.
    Json::Value& cut = root["Parameter"]["Parameter"];
    Package original;
    original.Root() = cut["Message"];
    // For a text this is the payload's own length. For an object it is the length of its
    // serialized form, which can differ from the bytes received when their spacing did.
    const std::size_t size =
        cut.isMember("Text") ? cut["Text"].asString().size() : original.ToString().size();
    cut["Size"] = static_cast<Json::UInt64>(size);
    cut.removeMember("Text");
    cut["Message"] = Json::Value();
  }
  std::vector<RoutedFrame> frames;
  // One event object is reused and only its three personal members are overwritten. Each frame is
  // a finished string by then, so later rounds do not alter it.
  for (const auto& [connection, watcher] : monitors_) {
    root["Receiver"] = watcher.name;
    root["Sequence"] = "SEQ" + Package::GenSequence();
    root["SessionId"] = watcher.session;
    frames.push_back({connection, event.ToFramedString()});
  }
  return frames;
}

}  // namespace Tavrin::tools
