/*
 * Decides where each payload goes and returns frames, log lines and a close flag for the caller to
 * carry out. Receive passes a payload to Decide, which registers a connection on its first message
 * and afterwards routes by "Receiver": to the router itself, to all routes or to one. Three maps
 * must stay in step: connections_ gives a connection's name, routes_ the connection now serving a
 * name, and holders_ the open connections registered under it, oldest first. Register and Closed
 * update them together.
 */
#include "tools/RouteTable.h"

#include <algorithm>
#include <set>

#include "tools/BusLink.h"

namespace Tavrin::tools {

namespace {

// Members are read with TextMember, not with the Package getters, which would add absent ones
// to a message that is forwarded afterwards.
std::string Kind(const Package& message) {
  const Json::Value& root = message.Root();
  const std::string type = TextMember(root, "MsgType");
  if (type == "Response") return "Response(" + TextMember(root, "Result") + ")";
  const std::string request = TextMember(root, "ReqType");
  return request.empty() ? (type.empty() ? "Message" : type) : request;
}

// Only a request can want an answer, so a response that finds no route never causes another
// response.
bool WantsAnswer(const Package& message) {
  const Json::Value& root = message.Root();
  return TextMember(root, "MsgType") == "Request" && root["NeedResponse"].isBool() &&
         root["NeedResponse"].asBool();
}

}  // namespace

// Control bytes become visible escapes, for example 0x1B becomes \x1b. Bytes from 0x80 up pass
// unchanged, so UTF-8 text stays readable.
std::string OneLine(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string line;
  line.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative, fail the range test below and
    // give a wrong index into kHex.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xF];
    }
  }
  return line;
}

// A limit of 0 means no limit. With limit 4, "abcdefghij" becomes "abcd...[10 bytes in all]". A
// full_size above the text's length says that the text is itself only a beginning, so the note is
// added even when nothing is cut here.
std::string ShortenForLog(const std::string& text, std::size_t limit, std::size_t full_size) {
  full_size = std::max(full_size, text.size());
  const bool cut_here = limit != 0 && text.size() > limit;
  if (!cut_here && full_size == text.size()) return text;
  // When cutting, cut is below text.size(), so text[cut] exists. With limit 2 the bytes 61 C3 A9
  // are cut to 61 alone, because A9 continues the character that C3 starts.
  std::size_t cut = cut_here ? limit : text.size();
  // A UTF-8 continuation byte (10xxxxxx) is never cut from the byte that starts its character.
  while (cut_here && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...[" + std::to_string(full_size) + " bytes in all]";
}

// Decide gives "Platform" and "All" their own meaning as receivers, so a connection with such a
// name could not be addressed. The comparison is case-sensitive.
bool IsRouteName(const std::string& name) {
  return !name.empty() && name != "Platform" && name != "All";
}

// The limit shortens only the JSON at the end; the addressing before it stays whole.
std::string DescribeMessage(const Package& message, std::size_t limit) {
  const Json::Value& root = message.Root();
  return TextMember(root, "Sender") + " -> " + TextMember(root, "Receiver") + ": " + Kind(message) +
         " " + TextMember(root, "Sequence") + " " + ShortenForLog(message.ToString(), limit);
}

std::string RouteTable::Quote(const std::string& text) const {
  return ShortenForLog(text, message_limit_);
}

std::string RouteTable::Describe(const Package& message) const {
  return DescribeMessage(message, message_limit_);
}

RouteOutcome RouteTable::Open(int connection) {
  // An empty name marks a connection that is open but not yet registered; Decide relies on this to
  // recognise a first message.
  connections_[connection] = std::string();
  RouteOutcome outcome;
  outcome.log.push_back("#" + std::to_string(connection) + " connected");
  return outcome;
}

// Gives a name back to the latest remaining holder. If #3 and then #7 registered as A, closing #7
// returns A to #3, while closing #3 leaves the route with #7.
RouteOutcome RouteTable::Closed(int connection) {
  RouteOutcome outcome;
  // The name has to be read before the entry is erased, or the route could not be found.
  const std::string name = NameOf(connection);
  connections_.erase(connection);
  std::string line = "#" + std::to_string(connection) + " closed";
  if (!name.empty()) {
    line += " (" + name + ")";
    std::vector<int>& holders = holders_[name];
    holders.erase(std::remove(holders.begin(), holders.end(), connection), holders.end());
    auto route = routes_.find(name);
    // A connection whose name was taken over no longer owns the route, so its closing must not
    // touch it.
    if (route != routes_.end() && route->second == connection) {
      if (holders.empty()) {
        routes_.erase(route);
      } else {
        route->second = holders.back();
        line += "; " + name + " goes to #" + std::to_string(holders.back()) + " again";
      }
    }
    // This ends the life of the vector that holders refers to, so it must stay after the last use.
    if (holders.empty()) holders_.erase(name);
  }
  outcome.log.push_back(OneLine(line));
  return outcome;
}

// Here head may be just the start of the skipped bytes; size is their full count, which the log
// reports even if head fits the limit.
RouteOutcome RouteTable::Skipped(int connection, const std::string& head, std::size_t size) {
  const std::string name = NameOf(connection);
  const std::string quoted = ShortenForLog(head, message_limit_, size);
  RouteOutcome outcome;
  outcome.log.push_back(OneLine(
      "#" + std::to_string(connection) + (name.empty() ? std::string() : " (" + name + ")") + ": " +
      std::to_string(size) + " bytes that belong to no frame skipped: " + quoted));
  return outcome;
}

std::vector<std::string> RouteTable::Routes() const {
  std::vector<std::string> names;
  for (const auto& [name, connection] : routes_) names.push_back(name);
  return names;
}

// Empty for an unknown connection as well as for an unregistered one.
std::string RouteTable::NameOf(int connection) const {
  auto found = connections_.find(connection);
  return found == connections_.end() ? std::string() : found->second;
}

// Log lines quote names and text sent by clients, where a line feed would split an entry. Escaping
// here covers every return path of Decide.
RouteOutcome RouteTable::Receive(int connection, const std::string& payload) {
  RouteOutcome outcome = Decide(connection, payload);
  for (std::string& line : outcome.log) line = OneLine(line);
  return outcome;
}

RouteOutcome RouteTable::Decide(int connection, const std::string& payload) {
  Package message;
  const bool readable = message.Parse(payload).ok && message.Root().isObject();
  // A connection not announced through Open is added here, without a "connected" line because the
  // returned outcome is discarded.
  if (connections_.count(connection) == 0) Open(connection);
  if (NameOf(connection).empty()) {
    const std::string sender = readable ? TextMember(message.Root(), "Sender") : std::string();
    if (IsRouteName(sender)) {
      return Register(connection, message);
    }
    RouteOutcome outcome;
    // The connection stays in connections_ until the caller closes it and calls Closed. After
    // registration, an unreadable message is merely dropped.
    outcome.close = true;
    outcome.log.push_back("#" + std::to_string(connection) +
                          (sender.empty() ? " rejected: its first message names no \"Sender\": "
                                          : " rejected: \"" + sender + "\" is no route name: ") +
                          Quote(payload));
    return outcome;
  }
  RouteOutcome outcome;
  if (!readable) {
    outcome.log.push_back(NameOf(connection) + ": unreadable message dropped: " + Quote(payload));
    return outcome;
  }
  const std::string receiver = TextMember(message.Root(), "Receiver");
  if (receiver == "Platform") {
    RouteToPlatform(connection, message, &outcome);
  } else if (receiver == "All") {
    std::string targets;
    // Only the sending connection is left out. If a later connection took over the sender's name,
    // that one still gets the message. The router makes no answer of its own to a broadcast.
    for (const auto& [name, holder] : routes_) {
      if (holder == connection) continue;
      outcome.frames.push_back({holder, message.ToFramedString()});
      targets += (targets.empty() ? "" : ", ") + name;
    }
    outcome.log.push_back(Describe(message) + "  [to " +
                          (targets.empty() ? std::string("nobody") : targets) + "]");
  } else {
    Deliver(connection, receiver, message, &outcome);
  }
  return outcome;
}

// Decide calls this only while the connection has no name, so a connection enters holders_ once
// and keeps its name until it closes.
RouteOutcome RouteTable::Register(int connection, const Package& message) {
  RouteOutcome outcome;
  const std::string name = TextMember(message.Root(), "Sender");
  std::string note;
  auto earlier = routes_.find(name);
  if (earlier != routes_.end() && earlier->second != connection) {
    // The earlier connection's number must be copied before routes_ is overwritten, since the
    // iterator points at that same entry.
    note = " (takes over from #" + std::to_string(earlier->second) + ")";
  }
  connections_[connection] = name;
  routes_[name] = connection;
  holders_[name].push_back(connection);
  if (TextMember(message.Root(), "ReqType") != "RegTrace")
    note += " (its first message, not a RegTrace, is not routed)";
  outcome.log.push_back("#" + std::to_string(connection) + " registered as " + name + note);
  // The answer goes out even when the first message was no RegTrace, although that message is not
  // forwarded.
  if (WantsAnswer(message)) {
    outcome.frames.push_back({connection, MakeAnswer(message, "").ToFramedString()});
  }
  return outcome;
}

// An "Ability" request is spread over the routes named as keys in its "Actions"; anything else is
// logged and, if wanted, answered.
void RouteTable::RouteToPlatform(int connection, const Package& message, RouteOutcome* outcome) {
  std::string line = Describe(message);
  std::set<int> reached;
  const Json::Value& root = message.Root();
  if (TextMember(root, "ReqType") == "Ability") {
    const Json::Value& parameter = root["Parameter"];
    const Json::Value actions =
        parameter.isObject() ? parameter.get("Actions", Json::Value()) : Json::Value();
    if (actions.isObject()) {
      for (const std::string& name : actions.getMemberNames()) {
        // The router's own entry is only logged and does not count as reached.
        if (name == "Platform") {
          Package entry;
          entry.Root() = actions[name];
          line += "  [Platform entry: " + Quote(entry.ToString()) + "]";
          continue;
        }
        auto route = routes_.find(name);
        if (route == routes_.end()) {
          line += "  [no route for entry " + name + "]";
          continue;
        }
        // Each receiver gets the whole message with all its entries; the clone keeps the changed
        // "Receiver" out of the original.
        Package copy = message.Clone();
        copy.Root()["Receiver"] = name;
        outcome->frames.push_back({route->second, copy.ToFramedString()});
        reached.insert(route->second);
        line += "  [forwarded to " + name + "]";
      }
    }
  }
  // The router answers only if nothing was forwarded. With entries A and B and only A connected, A
  // gets the request, B is noted in the log and the router stays silent.
  if (reached.empty() && WantsAnswer(message)) {
    outcome->frames.push_back({connection, MakeAnswer(message, "").ToFramedString()});
    line += "  [answered Success]";
  }
  outcome->log.push_back(line);
}

// An empty or missing "Receiver" also ends up here and finds no route, since Register never sees
// an empty name.
void RouteTable::Deliver(int connection, const std::string& name, Package message,
                         RouteOutcome* outcome) {
  auto route = routes_.find(name);
  if (route != routes_.end()) {
    outcome->frames.push_back({route->second, message.ToFramedString()});
    outcome->log.push_back(Describe(message));
    return;
  }
  // Only a request that wants an answer learns of the missing route; other messages, responses
  // among them, leave just a log line.
  if (WantsAnswer(message)) {
    outcome->frames.push_back(
        {connection, MakeAnswer(message, "No route to [" + name + "]").ToFramedString()});
    outcome->log.push_back(Describe(message) + "  [no route; answered Failure]");
  } else {
    outcome->log.push_back(Describe(message) + "  [no route; dropped]");
  }
}

}  // namespace Tavrin::tools
