// Web command translation on arbitrary messages from a page: the input, read as JSON (or taken
// as a string when it is not), is the "Parameter" of an "OnWebSocketReceive" event that goes
// through the business plugin's action dispatch. The send step is captured by a channel of
// the target's own. At most one message may go out, whole and framed, addressed as the
// command table says, in the session of the request; nothing escapes but the exceptions the
// dispatch thread catches.

#include <json/reader.h>
#include <json/writer.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "framework/message/Package.h"
#include "framework/transport/TransChannel.h"
#include "plugin/PageGateBusinessPlugin.h"

namespace Tavrin {

// Reaches the plugin's transport to install the capturing channel as its default channel.
class PluginTestPeer {
 public:
  static void SetDefaultChannel(Plugin& plugin, const std::shared_ptr<TransChannel>& channel) {
    plugin.context_.SetDefaultChannel(channel);
  }
};

}  // namespace Tavrin

namespace {

constexpr char kName[] = "Business_PageGate";
constexpr char kSession[] = "PageGate424242";

class CaptureChannel : public Tavrin::TransChannel {
 public:
  Tavrin::Package Recv() override { return Tavrin::Package(); }
  bool DoSend(const char* frame, int length) override {
    frames.emplace_back(frame, static_cast<std::size_t>(length));
    return true;
  }
  std::vector<std::string> frames;
};

class FuzzPlugin : public PageGateBusinessPlugin {
 public:
  FuzzPlugin() { PluginName = kName; }
};

struct Rig {
  Rig() : channel(std::make_shared<CaptureChannel>()) {
    Tavrin::PluginTestPeer::SetDefaultChannel(plugin, channel);
  }
  FuzzPlugin plugin;
  std::shared_ptr<CaptureChannel> channel;
};

Json::Value ReadJson(const std::string& text, bool* ok) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  try {
    *ok = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const std::exception&) {
    *ok = false;  // nesting past the reader's limit
  }
  return value;
}

// The receiver and request type the command table gives for `func`; empty: nothing is sent.
void Expected(const std::string& func, std::string* receiver, std::string* type) {
  *type = "Event";
  if (func == "WHITEBOARD_SCAN_ACTIVATE") {
    receiver->clear();
  } else if (func == "BROWSERAPP_START_SHARELINK" || func == "BROWSERAPP_STOP_SHARELINK" ||
             func == "BROWSERAPP_SENDEMAIL") {
    *receiver = "Business_BrowserApp";
  } else if (func == "PLIMSA-SAVE-ROOM" || func == "PLIMSA-DELETE-ROOM") {
    *receiver = "Business_CasterApp";
  } else if (func == "UPDATE-APP") {
    *receiver = "Platform";
    *type = "Ability";
  } else {
    *receiver = "Business_CanvasApp";
  }
}

// The frame is "\n" + length + "\n" + payload with the payload's exact length; gives the
// payload.
bool Unframe(const std::string& frame, std::string* payload) {
  if (frame.size() < 3 || frame[0] != '\n') return false;
  const std::size_t end = frame.find('\n', 1);
  if (end == std::string::npos) return false;
  *payload = frame.substr(end + 1);
  return frame.substr(1, end - 1) == std::to_string(payload->size());
}

void Check(const Json::Value& message, const std::vector<std::string>& frames) {
  const Json::Value& func = message.isObject() ? message["Func"] : Json::Value::nullSingleton();
  std::string receiver;
  std::string type;
  Expected(func.isString() ? func.asString() : std::string(), &receiver, &type);
  if (receiver.empty()) {
    if (!frames.empty()) __builtin_trap();
    return;
  }
  if (frames.size() != 1) __builtin_trap();
  std::string payload;
  if (!Unframe(frames[0], &payload)) __builtin_trap();
  bool ok = false;
  const Json::Value sent = ReadJson(payload, &ok);
  if (!ok || !sent.isObject()) __builtin_trap();
  if (sent["MsgType"] != "Request" || sent["ReqType"] != type) __builtin_trap();
  if (sent["Receiver"] != receiver || sent["Sender"] != kName) __builtin_trap();
  if (sent["SessionId"] != kSession) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig* rig = new Rig();  // one plugin for the whole run; it holds no state per input
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool is_json = false;
  Json::Value message = ReadJson(text, &is_json);
  if (!is_json) message = Json::Value(text);

  Json::Value root(Json::objectValue);
  root["MsgType"] = "Request";
  root["ReqType"] = "Event";
  root["Sender"] = "PageGate";
  root["Receiver"] = kName;
  root["SessionId"] = kSession;
  root["Parameter"]["Action"] = "OnWebSocketReceive";
  root["Parameter"]["Parameter"] = message;
  Tavrin::Package request;
  if (!request.Parse(Json::writeString(Json::StreamWriterBuilder(), root)).ok) return 0;

  rig->channel->frames.clear();
  Tavrin::Parameter result;
  try {
    rig->plugin.OnEvent(request, request.GetParameter(), &result);
  } catch (const std::exception&) {
    // The dispatch thread's boundary: such a request is answered as a failure.
    return 0;
  }
  Check(message, rig->channel->frames);
  return 0;
}
