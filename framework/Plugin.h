#pragma once

// Plugin: the base class of a business plugin. It is a Processor (receive and dispatch threads,
// session table) that adds the plugin's transport context, through which it holds its one
// channel to the router, and its Lua script engine. It gives a business class its lifecycle
// (Initialize, Start, Stop, destruction), the action-table dispatch of incoming events, and the
// two outbound operations: triggering an event for another app (optionally waiting for its
// answer) and calling an ability through the router.
//
// Users: the module's entry points create one business plugin and drive its lifecycle; a
// business class derives from Plugin, keeps an ActionTable and forwards OnEvent to
// DispatchAction.
//
// Threads: construction, Initialize, Start, Stop and destruction run on the host's thread, one
// at a time. The request entries, and so every ActionHandler, EventTrigger and CapabilityCall,
// run on the dispatch thread; EventTrigger and CapabilityCall may also be called from any other
// thread once Initialize has run. Members are destroyed in reverse order: the script engine
// (its folder monitors joined), then the transport context (its workers and retry threads
// ended), then the Processor part.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "framework/Processor.h"
#include "framework/Session.h"
#include "framework/message/Package.h"
#include "framework/transport/TransContext.h"
#include "script/LuaScriptEngine.h"

namespace Tavrin {

// A named action of a business class: the request, the "Parameter" member of the request's
// "Parameter" (a deep copy), and the result slot (null when no answer is due).
using ActionHandler =
    std::function<void(const Package& request, const Parameter& parameter, Parameter* result)>;
// Action name (compared byte by byte) to handler. Filled by the business class's constructor.
using ActionTable = std::map<std::string, ActionHandler>;

class PluginTestPeer;

class Plugin : public Processor {
 public:
  // The Processor part, then the transport context (watching the Processor's stop flag), then
  // the script engine. Starts no thread.
  Plugin();
  // Stops the Processor (whether or not Stop ran), then destroys the script engine and the
  // transport context. A business class whose handlers the dispatch thread may still run must
  // call StopProcessor in its own destructor first.
  ~Plugin() override;

  // Stores `name` as the plugin name, loads the plugin's script from the configuration folder
  // (an Error line when there is none), calls OnInitialize, hands the route-registration
  // builder to the transport and connects the router channel `name` + "_Router" to `addr`,
  // which becomes the default channel. Problems are only logged. Requires: `name` and `addr`
  // are not null; called once, before Start.
  void Initialize(const char* name, const char* addr);
  // Starts the Processor's threads on the default channel; nothing without one.
  void Start();
  // Stops and joins the Processor's threads. The channel and the context stay until the
  // destructor. Repeated calls are harmless.
  void Stop();
  // Hook for a business class, called once from Initialize before the channel is created.
  virtual void OnInitialize();

  // Sends an event with `parameter` as its "Parameter", in the session of `request`, to the
  // business plugin of the app `receiver` ("Business_" is put in front), or to every app when
  // `receiver` is null or "All". When `receiver` names an app and `callback` is not empty the
  // event asks for an answer within `timeout` seconds (a negative value counts as 0): it is
  // entered into the session table first and this call blocks for at most 1.25 times the
  // time-out, then runs `callback` on this thread with the answer (the time-out failure "998"
  // included); an answer that comes later reaches `callback` on the receive thread. False when
  // the event would go to this plugin itself, when the session table is full, or when the send
  // raised; true otherwise, also when there is no channel and nothing was sent. Called from a
  // session callback, which runs on the receive thread, a wait for an answer would hold up the
  // only thread that delivers answers: the call would wait out its time and take the "998".
  bool EventTrigger(const Package& request, const Parameter& parameter, const char* receiver,
                    int timeout, ResponseCallback callback);
  // Sends an ability call with `parameter` (normally an object with an "Actions" member) to
  // the router "Platform", in the session of `request`, asking for no answer. False only when
  // the send raised; true also when there is no channel.
  bool CapabilityCall(const Package& request, const Parameter& parameter);
  // The send step of EventTrigger: logs and sends `event` on the default channel. When the send
  // raises, takes the event out of the session table again if EventTrigger entered it (the
  // receiver is an app and `callback` is not empty) and returns false; true otherwise, also
  // without a channel.
  bool GetDefaultChannel(const char* receiver, std::shared_ptr<Event> event,
                         ResponseCallback callback);

 protected:
  // The dispatch of an event into a business class's actions: looks the "Action" of
  // `parameter` up in `table` and calls its handler with `request`, the "Parameter" member of
  // `parameter` and `result`. An unknown action is ignored silently (the result slot stays as
  // it is). Exceptions of the handler pass through to the Processor.
  static void DispatchAction(const ActionTable& table, const Package& request,
                             const Parameter& parameter, Parameter* result);

 private:
  friend class PluginTestPeer;

  // The "conf" folder next to the host executable, else the one a level above it ("../conf"
  // joined with the platform's rules, not normalised); empty when neither exists.
  std::string FindConfFolder() const;
  // "Script_" + the plugin name + ".lua", the name without its first nine characters when it
  // contains "Business_" anywhere.
  std::string GetScriptFileName() const;

  TransContext context_;
  LuaScriptEngine script_engine_;
  // Where FindConfFolder takes the executable's path from; the platform's by default.
  std::function<std::string()> executable_path_;
};

}  // namespace Tavrin
