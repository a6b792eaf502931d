#pragma once

// Helpers for the plugin tests: the plugin module loaded from the test's own folder as a host
// loads it, and the reading of the JSON messages a stand-in router receives.

#include <json/value.h>

#include <memory>
#include <string>

#include "platform/Module.h"
#include "plugin/PageGateBusiness.h"

namespace Tavrin::test {

// The module PageGateBusiness, loaded from the folder of the test executable, with its two
// entry points. Unloads it when the object goes.
class LoadedModule {
 public:
  // Loads the module; check Loaded() before use (the error is in Error()).
  LoadedModule();
  bool Loaded() const { return start_ != nullptr && stop_ != nullptr; }
  const std::string& Error() const { return error_; }

  int StartPlugin(const std::string& name, const std::string& addr) const;
  int StopPlugin() const { return stop_(); }
  StartPluginFunction RawStart() const { return start_; }
  // Unloads the module now.
  void Unload();

 private:
  std::unique_ptr<plat::Module> module_;
  std::string error_;
  StartPluginFunction start_ = nullptr;
  StopPluginFunction stop_ = nullptr;
};

// Parses one JSON text; a null value when it is not JSON.
Json::Value ParseJson(const std::string& text);

// The compact JSON of a request event for `receiver` as the router delivers it: "MsgType"
// "Request", "ReqType" "Event", "Sender" "Business_WebSocketApp", "SessionId" `session_id`,
// "Sequence" "SEQ424242", "NeedResponse" `need_response` and "Parameter" `parameter`.
std::string RequestEvent(const std::string& receiver, const std::string& session_id,
                         bool need_response, const Json::Value& parameter);

}  // namespace Tavrin::test
