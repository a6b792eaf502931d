/*
 * Connects a program to the bus router and exchanges framed JSON messages with it. BusClient
 * resolves the address to an endpoint, connects and sends a registration before anything else,
 * because the router takes a connection's name from its first message. Received bytes go through
 * FrameReader, which keeps incomplete frames until the rest arrives, and finished payloads wait in
 * a queue until Receive hands them out one by one. The free functions build or complete the
 * messages that travel this way.
 */
#include "tools/BusLink.h"

#include <json/writer.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string_view>

#include "framework/transport/ChannelAddress.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Socket.h"

namespace Tavrin::tools {

// The stream keeps a pointer to buffer_, which is why a reader cannot be copied.
FrameReader::FrameReader() : stream_(&buffer_) {}

// A frame that is still incomplete stays in the buffer, and a later call returns it once its last
// bytes are in.
std::vector<std::string> FrameReader::Feed(const char* data, std::size_t size) {
  Add(data, size);
  std::vector<std::string> payloads;
  std::string payload;
  std::string skipped;
  while (Next(&payload, &skipped)) payloads.push_back(std::move(payload));
  return payloads;
}

void FrameReader::Add(const char* data, std::size_t size) {
  // A stream that once failed ignores further output until its state is cleared, and the bytes
  // would be lost.
  stream_.clear();
  // The view carries the length, so zero bytes in the data do not end the output early.
  stream_ << std::string_view(data, size);
}

bool FrameReader::Next(std::string* payload, std::string* skipped) {
  std::string junk;
  // Unlike a channel's receive pass, a frame of length 0 does not hold up the frames behind
  // it: extraction goes on as long as it takes bytes out.
  for (;;) {
    // An empty payload alone does not tell a frame of length 0 from a lack of complete frames. The
    // byte count does: if it fell, something was taken out and the search goes on; if it is
    // unchanged, more input is needed.
    const std::size_t before = buffer_.Readable();
    *payload = buffer_.ExtractPacket(&junk);
    skipped->append(junk);
    if (!payload->empty()) return true;
    if (buffer_.Readable() == before) return false;
  }
}

namespace {

bool EndpointFromTcp(const AddressInfo& info, RouterEndpoint* endpoint, std::string* error) {
  std::uint32_t address = 0;
  // The router listens on loopback; the catch-all address means this machine.
  if (info.V1.size() == 7 && info.V1.compare(0, 1, "0") == 0) {
    address = 0x7F000001u;
  } else if (!plat::ParseIpv4(info.V1, &address)) {
    *error = "not an IPv4 address: " + info.V1;
    return false;
  }
  endpoint->address = address;
  endpoint->port = static_cast<std::uint16_t>(std::stoi(info.V2));
  return true;
}

// False, with why in *error, for a text that is neither address form.
bool NoRouterAddress(const std::string& text, std::string* error) {
  *error = "'" + text + "' is not a router address (tcp://A.B.C.D:PORT or sock://FILE)";
  return false;
}

}  // namespace

bool IsRouterAddress(const std::string& text, std::string* error) {
  const AddressInfo info = ParseAddress(text);
  RouterEndpoint endpoint;
  if (info.kind == 1) return EndpointFromTcp(info, &endpoint, error);
  return info.kind == 2 || NoRouterAddress(text, error);
}

bool ResolveRouter(const std::string& text, int wait_ms, RouterEndpoint* endpoint,
                   std::string* error) {
  const AddressInfo info = ParseAddress(text);
  if (info.kind == 1) return EndpointFromTcp(info, endpoint, error);
  if (info.kind != 2) return NoRouterAddress(text, error);
  const std::string path = info.V1;
  // The deadline is tested after a read, so a wait of 0 still reads the file once. With 250 ms,
  // the reads fall at about 0, 100, 200 and 300 ms, and the last one ends the wait.
  const std::uint64_t deadline = plat::TickCount64() + static_cast<std::uint64_t>(wait_ms);
  for (;;) {
    AddressInfo word = ParseAddress(ReadFirstWord(path));
    if (word.kind == 1) return EndpointFromTcp(word, endpoint, error);
    if (plat::TickCount64() >= deadline) {
      *error = "the address file " + path + " holds no tcp:// address";
      return false;
    }
    plat::SleepMs(100);
  }
}

Package RegistrationRequest(const std::string& name) {
  Package package;
  Json::Value& root = package.Root();
  root["MsgType"] = "Request";
  root["ReqType"] = "RegTrace";
  root["Receiver"] = "Platform";
  root["Sender"] = name;
  root["Sequence"] = "SEQ" + Package::GenSequence();
  root["SessionId"] = name + Package::GenSequence();
  root["Timeout"] = Json::Value(5u);
  return package;
}

// The const reference matters: the const operator[] yields null for an absent key, while the other
// one would insert it. `root` must be an object or null.
std::string TextMember(const Json::Value& root, const char* key) {
  const Json::Value& value = root[key];
  return value.isString() ? value.asString() : std::string();
}

// Presence is what counts, so a member set to null or "" is kept. "Receiver" and "ReqType" are not
// filled in, as they have no sensible default.
void CompleteRequest(const std::string& name, Package* message) {
  Json::Value& root = message->Root();
  if (!root.isMember("MsgType")) root["MsgType"] = "Request";
  if (!root.isMember("Sender")) root["Sender"] = name;
  if (!root.isMember("Sequence")) root["Sequence"] = "SEQ" + Package::GenSequence();
  if (!root.isMember("SessionId")) root["SessionId"] = name + Package::GenSequence();
}

Package MakeAnswer(const Package& request, const std::string& error_message) {
  Package answer = request.Clone();
  Json::Value& root = answer.Root();
  // Saved first because the next line overwrites it. A request from A to B becomes an answer from
  // B to A; members not set here, such as "Sequence", are carried over from the request.
  const std::string from = TextMember(root, "Sender");
  root["Sender"] = TextMember(root, "Receiver");
  root["Receiver"] = from.empty() ? std::string("All") : from;
  root["MsgType"] = "Response";
  root["Parameter"] = Json::Value();
  if (error_message.empty()) {
    root["Result"] = "Success";
  } else {
    root["Result"] = "Failure";
    root["ErrCode"] = "999";
    root["ErrMsg"] = error_message;
  }
  return answer;
}

std::string PrettyJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

bool BusClient::Join(const std::string& address, const std::string& name, int wait_ms,
                     std::string* error) {
  return JoinWith(address, RegistrationRequest(name), wait_ms, error);
}

// True means that the registration was written, not that the router accepted it. A refusal shows
// up later, when Receive reports the connection as closed.
bool BusClient::JoinWith(const std::string& address, const Package& registration, int wait_ms,
                         std::string* error) {
  RouterEndpoint endpoint;
  if (!ResolveRouter(address, wait_ms, &endpoint, error)) return false;
  plat::SysError result = connection_.Connect(endpoint.address, endpoint.port);
  if (!result.ok()) {
    *error = "no router at " + address + ": " + plat::ErrorText(result.code);
    return false;
  }
  if (!Send(registration)) {
    *error = "the router at " + address + " closed the connection";
    return false;
  }
  return true;
}

bool BusClient::Send(const Package& message) {
  const std::string frame = message.ToFramedString();
  return connection_.WriteAll(frame.data(), static_cast<int>(frame.size()));
}

// Messages already queued are returned first, without touching the connection or the clock, so
// those that came with the last bytes are still delivered after the router has closed.
bool BusClient::Receive(int timeout_ms, Package* message, bool* closed) {
  *closed = false;
  const std::uint64_t deadline = plat::TickCount64() + static_cast<std::uint64_t>(timeout_ms);
  char chunk[8192];
  while (pending_.empty()) {
    const std::uint64_t now = plat::TickCount64();
    // With a time-out of 0 the deadline has already passed, yet one read without waiting must
    // still take place; hence the second condition.
    if (now >= deadline && timeout_ms > 0) return false;
    const int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
    const int n = connection_.Read(chunk, sizeof(chunk), left);
    if (n == 0 || n == plat::TcpClient::kError) {
      *closed = true;
      return false;
    }
    // Other negative results mean that no data came in time, so the loop goes on until the
    // deadline.
    if (n < 0) {
      if (plat::TickCount64() >= deadline) return false;
      continue;
    }
    // One read may complete several frames or none. With none, the queue stays empty and the loop
    // reads again with the time that is left.
    for (std::string& payload : reader_.Feed(chunk, static_cast<std::size_t>(n))) {
      pending_.push_back(std::move(payload));
    }
  }
  Package received;
  // Valid JSON that is no object, such as 7 or [1], is wrapped too, so the caller can look up
  // members in whatever it receives.
  if (!received.Parse(pending_.front()).ok || !received.Root().isObject()) {
    received = Package();
    received.Root()["Unreadable"] = pending_.front();
  }
  // Removed only now, because the lines above still read the text in the queue.
  pending_.pop_front();
  *message = received;
  return true;
}

}  // namespace Tavrin::tools
