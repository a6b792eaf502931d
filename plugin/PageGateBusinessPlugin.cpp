#include "plugin/PageGateBusinessPlugin.h"

#include <string>

#include "log/Log.h"

namespace {

constexpr char kSource[] = "PageGateBusinessPlugin";

// The commands whose event carries the page's "Param" whole, as its "Parameter".
struct ForwardRow {
  const char* func;
  const char* receiver;
  const char* action;
};

constexpr ForwardRow kForwardRows[] = {
    {"BROWSERAPP_START_SHARELINK", "BrowserApp", "StartShareLink"},
    {"BROWSERAPP_STOP_SHARELINK", "BrowserApp", "StopShareLink"},
    {"BROWSERAPP_SENDEMAIL", "BrowserApp", "SendEMail"},
    {"PLIMSA-SAVE-ROOM", "CasterApp", "PlimsaEducationSaveRoom"},
    {"PLIMSA-DELETE-ROOM", "CasterApp", "PlimsaEducationDeleteRoom"},
};

}  // namespace

PageGateBusinessPlugin::PageGateBusinessPlugin() {
  TAVRIN_TRACE(trace, kSource, "PageGateBusinessPlugin::PageGateBusinessPlugin");
  actions_["OnWebSocketReceive"] =
      [this](const Tavrin::Package& request, const Tavrin::Parameter& parameter,
             Tavrin::Parameter* result) { OnWebSocketReceive(request, parameter, result); };
}

PageGateBusinessPlugin::~PageGateBusinessPlugin() {
  { TAVRIN_TRACE(trace, kSource, "PageGateBusinessPlugin::~PageGateBusinessPlugin"); }
  // The dispatch thread calls into this object until it is joined; the Plugin destructor's own
  // stop would come after the action table is gone.
  StopProcessor();
}

void PageGateBusinessPlugin::OnEvent(const Tavrin::Package& request,
                                     const Tavrin::Parameter& parameter,
                                     Tavrin::Parameter* result) {
  DispatchAction(actions_, request, parameter, result);
}

void PageGateBusinessPlugin::OnWebSocketReceive(const Tavrin::Package& request,
                                                const Tavrin::Parameter& message,
                                                Tavrin::Parameter* /*result*/) {
  const std::string func = message.GetString("Func");
  if (func == "WHITEBOARD_SCAN_ACTIVATE") return;
  if (func == "WHITEBOARD_SCAN_SAVE_EMAIL") {
    SendEvent(request, "CanvasApp", "QrCodeSaveFile", nullptr);
    return;
  }
  if (func == "WHITEBOARD_SCAN_OPEN_FILE") {
    Tavrin::Parameter file;
    file.Set("FileListUrl", message.Get("Param").GetString("openUrl"));
    SendEvent(request, "CanvasApp", "OpenFileList", &file);
    return;
  }
  for (const ForwardRow& row : kForwardRows) {
    if (func == row.func) {
      const Tavrin::Parameter param = message.Get("Param");
      SendEvent(request, row.receiver, row.action, &param);
      return;
    }
  }
  if (func == "UPDATE-APP") {
    SendUpdateApp(request, message);
    return;
  }
  // Any other command, or none: the whole message, "Func" included, goes to the canvas.
  SendEvent(request, "CanvasApp", "GetWebsocketData", &message);
}

void PageGateBusinessPlugin::SendEvent(const Tavrin::Package& request, const char* receiver,
                                       const char* action, const Tavrin::Parameter* parameter) {
  Tavrin::Parameter event;
  event.Set("Action", action);
  if (parameter != nullptr) event.Set("Parameter", *parameter);
  (void)EventTrigger(request, event, receiver, 5, Tavrin::ResponseCallback());
}

void PageGateBusinessPlugin::SendUpdateApp(const Tavrin::Package& request,
                                           const Tavrin::Parameter& message) {
  // The action name joins the page's own arguments in one object (replacing an "Action" of
  // theirs); a "Param" that is neither null nor an object is sent unchanged.
  Tavrin::Parameter param = message.Get("Param");
  param.Set("Action", "UpdateApp");
  Tavrin::Parameter platform;
  platform.Set("Platform", param);
  Tavrin::Parameter call;
  call.Set("Actions", platform);
  (void)CapabilityCall(request, call);
}
