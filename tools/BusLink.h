#pragma once

// What a program needs to join the bus as an app: the router's address read in both forms,
// frames cut out of a blocking connection, the route registration an app sends first, and
// readable JSON for people. Used by bus-send, the end-to-end tests and the benchmark.
//
// Thread-safety: FrameReader and BusClient belong to one thread each (a BusClient may be read
// on one thread while another sends); the free functions are thread-safe.

#include <json/value.h>

#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "framework/message/Package.h"
#include "framework/transport/StringBuf.h"
#include "platform/TcpClient.h"

namespace Tavrin::tools {

// The largest payload a frame can carry: its length field has at most 7 digits.
constexpr std::size_t kLargestPayload = 9999999;

// Cuts the payloads out of the bytes of one connection, in order; bytes that cannot belong to
// a frame are skipped.
class FrameReader {
 public:
  FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Adds `size` bytes and returns every payload completed by them; bytes skipped on the way
  // are dropped.
  std::vector<std::string> Feed(const char* data, std::size_t size);

  // The same in steps, for a reader that wants to know where skipped bytes lay: Add appends
  // bytes; Next takes the next complete payload, appending the bytes skipped before it to
  // *skipped, and is false (after appending those skipped at the end) when none is left.
  void Add(const char* data, std::size_t size);
  bool Next(std::string* payload, std::string* skipped);

 private:
  StringBuf buffer_;
  std::ostream stream_;
};

struct RouterEndpoint {
  std::uint32_t address = 0;  // IPv4, host byte order
  std::uint16_t port = 0;
};

// Whether `text` has the form of a router address that ResolveRouter reads: tcp:// with an
// IPv4 address, or sock://; false with the reason in *error. Reads no file and connects to
// nothing.
bool IsRouterAddress(const std::string& text, std::string* error);

// Reads a router address: tcp://A.B.C.D:PORT (0.0.0.0 stands for 127.0.0.1) or sock://PATH,
// whose file is read every 100 ms for up to `wait_ms` until its first word is a tcp://
// address. False with a readable reason in *error.
bool ResolveRouter(const std::string& text, int wait_ms, RouterEndpoint* endpoint,
                   std::string* error);

// The route registration of `name`, shaped as every app of the bus sends it: "MsgType"
// "Request", "ReqType" "RegTrace", "Receiver" "Platform", "Sender" `name`, fresh "Sequence"
// and "SessionId", "Timeout" 5.
Package RegistrationRequest(const std::string& name);

// The text of the member `key` of `root` when it is a string; empty when it is absent or of
// another type. Reads without adding the member, so a message forwarded afterwards gains none.
std::string TextMember(const Json::Value& root, const char* key);

// Fills what a hand-written request leaves out: "MsgType" "Request", "Sender" `name`, a fresh
// "Sequence" and "SessionId"; members already present stay as they are.
void CompleteRequest(const std::string& name, Package* message);

// The answer to `request` as every app of the bus answers: a copy of it with "MsgType"
// "Response", "Sender" and "Receiver" swapped (an empty sender answered as "All"), a null
// "Parameter", and "Result" "Success", or, when `error_message` is not empty, "Result"
// "Failure", "ErrCode" "999" and "ErrMsg" `error_message`.
Package MakeAnswer(const Package& request, const std::string& error_message);

// JSON indented for reading, members in name order, no final line feed.
std::string PrettyJson(const Json::Value& value);

// One connection to the router under an app name.
class BusClient {
 public:
  // Connects to the router at `address` (ResolveRouter, waiting up to `wait_ms` for a sock://
  // file) and sends the registration of `name` first. False with a reason in *error.
  bool Join(const std::string& address, const std::string& name, int wait_ms, std::string* error);
  // The same with the first message given: `registration` instead of the plain one.
  bool JoinWith(const std::string& address, const Package& registration, int wait_ms,
                std::string* error);

  // Sends one message as a frame; false when the connection is gone.
  bool Send(const Package& message);

  // Takes the next message, waiting up to `timeout_ms`. False on time-out or when the router
  // closed the connection (then *closed is true). A payload that is not JSON is returned
  // with its text under the member "Unreadable".
  bool Receive(int timeout_ms, Package* message, bool* closed);

  void Close() { connection_.Close(); }

 private:
  plat::TcpClient connection_;
  FrameReader reader_;
  std::deque<std::string> pending_;
};

}  // namespace Tavrin::tools
