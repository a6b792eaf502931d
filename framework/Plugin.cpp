#include "framework/Plugin.h"

#include <exception>
#include <utility>

#include "framework/TavrinException.h"
#include "framework/transport/TransChannel.h"
#include "log/Log.h"
#include "platform/Process.h"

namespace Tavrin {

namespace {

constexpr char kSource[] = "Plugin";
constexpr char kBusinessPrefix[] = "Business_";
constexpr std::size_t kBusinessPrefixLength = sizeof(kBusinessPrefix) - 1;

// True when an event to `receiver` with `callback` asks for an answer: it names an app (not
// null, not "All") and someone takes the answer.
bool WantsResponse(const char* receiver, const ResponseCallback& callback) {
  return receiver != nullptr && std::string(receiver) != "All" && static_cast<bool>(callback);
}

// Sends `message` framed on `channel`; the channel logs its own failures.
void SendFramed(TransChannel& channel, const Package& message) {
  const std::string frame = message.ToFramedString();
  (void)channel.DoSend(frame.data(), static_cast<int>(frame.size()));
}

}  // namespace

Plugin::Plugin() : context_(&StopFlag), executable_path_(&plat::ExecutablePath) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::Plugin::Plugin");
}

Plugin::~Plugin() {
  TAVRIN_TRACE(trace, kSource, "Tavrin::Plugin::~Plugin");
  StopProcessor();
}

void Plugin::OnInitialize() {}

void Plugin::Initialize(const char* name, const char* addr) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::Plugin::Initialize");
  PluginName = name;
  const std::string folder = FindConfFolder();
  if (folder.empty()) {
    TAVRIN_LOG_ERROR(kSource, "Tavrin::Plugin::Initialize", "conf directority not exists.");
  } else {
    // The engine logs its own failures.
    (void)script_engine_.LoadScript(plat::JoinPath(folder, GetScriptFileName()).c_str());
  }
  OnInitialize();
  (void)context_.Initialize(name, [this](const char* sender) { return CreateRegisterPkg(sender); });
  const std::string channel_name = PluginName + "_Router";
  context_.SetDefaultChannel(context_.ConnectChannel(addr, channel_name.c_str()));
}

void Plugin::Start() {
  TAVRIN_TRACE(trace, kSource, "Tavrin::Plugin::Start");
  if (std::shared_ptr<TransChannel> channel = context_.DefaultChannel()) {
    StartProcessor(std::move(channel));
  }
}

void Plugin::Stop() {
  TAVRIN_TRACE(trace, kSource, "Tavrin::Plugin::Stop");
  // The receive thread may be waiting up to half a second for the channel's next message: with
  // the stop flag up, the channel wakes it, so that a stop does not wait that long.
  StopFlag = true;
  if (std::shared_ptr<TransChannel> channel = context_.DefaultChannel()) {
    channel->WakeReceiver();
  }
  StopProcessor();
}

std::string Plugin::FindConfFolder() const {
  const std::string folder = plat::ParentFolder(executable_path_());
  // An executable path that could not be read has no folder: "conf" alone would be looked for
  // in whatever the host's current folder is.
  if (folder.empty()) return std::string();
  const std::string beside = plat::JoinPath(folder, "conf");
  if (plat::PathExists(beside)) return beside;
  const std::string above = plat::JoinPath(folder, "../conf");
  if (plat::PathExists(above)) return above;
  return std::string();
}

std::string Plugin::GetScriptFileName() const {
  std::string name = PluginName;
  if (name.find(kBusinessPrefix) != std::string::npos) name.erase(0, kBusinessPrefixLength);
  return "Script_" + name + ".lua";
}

void Plugin::DispatchAction(const ActionTable& table, const Package& request,
                            const Parameter& parameter, Parameter* result) {
  const auto entry = table.find(parameter.GetString("Action"));
  if (entry == table.end()) return;
  entry->second(request, parameter.Get("Parameter"), result);
}

bool Plugin::EventTrigger(const Package& request, const Parameter& parameter, const char* receiver,
                          int timeout, ResponseCallback callback) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::Plugin::EventTrigger");
  auto event = std::make_shared<Event>(PluginName.c_str(), parameter, callback);
  event->SetReceiver(receiver);
  event->SetSessionId(request.GetSessionId().c_str());
  const bool wants_response = WantsResponse(receiver, callback);
  if (wants_response) {
    event->SetNeedResponse(true);
    event->SetTimeout(timeout < 0 ? 0u : static_cast<unsigned>(timeout));
  } else {
    event->SetNeedResponse(false);
    event->SetTimeout(0);
  }
  if (event->GetReceiver() == PluginName) {
    TAVRIN_LOG_ERROR(kSource, "Tavrin::Plugin::EventTrigger", "Can't trigger your own event.");
    return false;
  }
  // Entered before the send, so that an answer that comes back at once finds its session.
  if (wants_response && !PushRequest(event)) {
    TAVRIN_LOG_WARN(kSource, "Tavrin::Plugin::EventTrigger", "failure to push event into vector.");
    TAVRIN_TRACE_END(trace, "False");
    return false;
  }
  if (!GetDefaultChannel(receiver, event, callback)) return false;
  // A wait without an answer leaves the session to the Processor's time-out sweep.
  if (wants_response && event->Wait()) event->ProcessResponse();
  TAVRIN_TRACE_END(trace, "True");
  return true;
}

bool Plugin::GetDefaultChannel(const char* receiver, std::shared_ptr<Event> event,
                               ResponseCallback callback) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::Plugin::GetDefaultChannel");
  std::string failure;
  try {
    if (std::shared_ptr<TransChannel> channel = context_.DefaultChannel()) {
      Package& message = *event;
      TAVRIN_LOG_INFO(kSource, "Tavrin::Plugin::GetDefaultChannel", "Trigger Event: %s",
                      message.ToString().c_str());
      SendFramed(*channel, message);
    }
    return true;
  } catch (const TavrinException& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    // Handled like the framework's own exception, so that the session table stays as it was.
    failure = e.what();
  }
  if (WantsResponse(receiver, callback)) PopupLastRequest();
  TAVRIN_LOG_ERROR(kSource, "Tavrin::Plugin::GetDefaultChannel", "Failure to send event: %s",
                   failure.c_str());
  TAVRIN_TRACE_END(trace, "False");
  return false;
}

bool Plugin::CapabilityCall(const Package& request, const Parameter& parameter) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::Plugin::CapabilityCall");
  auto ability =
      std::make_shared<Ability>(PluginName.c_str(), request.GetSessionId().c_str(), parameter);
  // Every capability call goes to the router; the "Actions" entries name the apps that act.
  ability->SetReceiver("Platform");
  ability->SetNeedResponse(false);
  ability->SetTimeout(0);
  std::string failure;
  try {
    if (std::shared_ptr<TransChannel> channel = context_.DefaultChannel()) {
      Package& message = *ability;
      TAVRIN_LOG_INFO(kSource, "Tavrin::Plugin::CapabilityCall", "Capability Call: %s",
                      message.ToString().c_str());
      SendFramed(*channel, message);
    }
    TAVRIN_TRACE_END(trace, "True");
    return true;
  } catch (const TavrinException& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  TAVRIN_LOG_ERROR(kSource, "Tavrin::Plugin::CapabilityCall", "Failure to send function: %s",
                   failure.c_str());
  TAVRIN_TRACE_END(trace, "False");
  return false;
}

}  // namespace Tavrin
