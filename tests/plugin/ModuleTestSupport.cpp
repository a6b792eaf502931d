/*
 * Loads the plugin module from the folder of the running executable, resolves its two entry
 * points, and builds and parses the JSON messages the tests exchange with a router. Calls into the
 * plugin go through the two resolved pointers, so they are valid only between a successful load
 * and Unload(). The JSON helpers keep no state.
 */
#include "tests/plugin/ModuleTestSupport.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <vector>

#include "platform/Process.h"

namespace Tavrin::test {

LoadedModule::LoadedModule() {
  const std::string path = plat::JoinPath(plat::ParentFolder(plat::ExecutablePath()),
                                          plat::Module::FileName("PageGateBusiness"));
  module_ = plat::Module::Load(path, &error_);
  // After a failed load both entry pointers stay null, so Loaded() is false.
  if (!module_) return;
  start_ = reinterpret_cast<StartPluginFunction>(module_->Symbol("StartPlugin"));
  stop_ = reinterpret_cast<StopPluginFunction>(module_->Symbol("StopPlugin"));
}

int LoadedModule::StartPlugin(const std::string& name, const std::string& addr) const {
  // The host hands over writable buffers of its own.
  std::vector<char> name_buffer(name.begin(), name.end());
  // The copied bytes end without a terminator, so one is added; an empty name still yields a valid
  // pointer to an empty C string.
  name_buffer.push_back('\0');
  std::vector<char> addr_buffer(addr.begin(), addr.end());
  addr_buffer.push_back('\0');
  return start_(name_buffer.data(), addr_buffer.data());
}

void LoadedModule::Unload() {
  // Both pointers lead into the module's code and would dangle once it is gone.
  start_ = nullptr;
  stop_ = nullptr;
  module_.reset();
}

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    return Json::Value();
  }
  return value;
}

std::string RequestEvent(const std::string& receiver, const std::string& session_id,
                         bool need_response, const Json::Value& parameter) {
  Json::Value root;
  root["MsgType"] = "Request";
  root["ReqType"] = "Event";
  root["Receiver"] = receiver;
  root["Sender"] = "Business_WebSocketApp";
  root["SessionId"] = session_id;
  root["Sequence"] = "SEQ424242";
  root["NeedResponse"] = need_response;
  root["Parameter"] = parameter;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, root);
}

}  // namespace Tavrin::test
