#pragma once

// PageGateBusinessPlugin: the business plugin of the PageGate app, the app that talks to web
// pages. It serves one action, "OnWebSocketReceive": the message a web page sent, which names
// a command in "Func" and carries its arguments in "Param". Each known command becomes an event
// for a sibling app (CanvasApp, BrowserApp, CasterApp) or a capability call to the router;
// every other message goes to CanvasApp unchanged. The plugin answers nothing itself.
//
// Users: the module's entry points create its one instance; tests and the fuzz target drive
// OnWebSocketReceive directly.
//
// Threads: as Plugin. OnWebSocketReceive runs on the dispatch thread and never waits for an
// answer.

#include "framework/Plugin.h"

class PageGateBusinessPlugin : public Tavrin::Plugin {
 public:
  // Enters "OnWebSocketReceive" into the action table.
  PageGateBusinessPlugin();
  // Stops the Processor first, so that no handler runs while the table goes.
  ~PageGateBusinessPlugin() override;

  // The action-table dispatch: "Action" of `parameter` names the action, its "Parameter"
  // member is handed to it.
  void OnEvent(const Tavrin::Package& request, const Tavrin::Parameter& parameter,
               Tavrin::Parameter* result) override;

  // Translates one web message (see the class comment) and sends the one event or capability
  // call it stands for, in the session of `request`; "WHITEBOARD_SCAN_ACTIVATE" sends nothing.
  // Reads "Func" (adding it as null when absent) and never touches `result`.
  void OnWebSocketReceive(const Tavrin::Package& request, const Tavrin::Parameter& message,
                          Tavrin::Parameter* result);

 private:
  // Sends the event { "Action": action [, "Parameter": parameter] } to the app `receiver`.
  void SendEvent(const Tavrin::Package& request, const char* receiver, const char* action,
                 const Tavrin::Parameter* parameter);
  void SendUpdateApp(const Tavrin::Package& request, const Tavrin::Parameter& message);

  Tavrin::ActionTable actions_;
};
