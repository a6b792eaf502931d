#pragma once

// Session: one outgoing request of this plugin with what it needs to receive its answer: the
// request Package, an optional callback, a time-out, its creation tick, the stored response
// and an event the sending thread can block on. Event ("ReqType" "Event") and Ability
// ("ReqType" "Ability") are its two kinds. Always held by std::shared_ptr.
//
// Threads: the sender builds the session, sets its fields and calls Wait (at most once); the
// Processor's receive thread (or its time-out sweep) calls SetResponse and then
// ProcessResponse. Wait and ProcessResponse may run at the same time, and a response may be
// delivered before Wait has started: it still wakes that Wait at once. So a blocking session
// (a non-zero time-out) counts as waited on until its Wait has returned, and its owner calls
// Wait; a session left to its callback is not blocking.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/message/Package.h"

namespace Tavrin {

using ResponseCallback = std::function<void(const Package& response, const Parameter& parameter)>;

class Session {
 public:
  // Writes "Sender", "MsgType" "Request", "SessionId" (sender + GenSequence()), "Sequence"
  // ("SEQ" + a second GenSequence()) and "Parameter" (a deep copy) into the request; time-out
  // 5 s, not blocking. Requires: sender is not null.
  Session(const char* sender, const Parameter& param, ResponseCallback callback);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Request setters; each returns the session. Text arguments of SetSender, SetMsgType and
  // SetReqType must not be null.
  virtual Session& SetSender(const char* name);
  // "Receiver" := name; null or empty gives "All". Event prefixes "Business_" (see Event).
  virtual Session& SetReceiver(const char* name);
  virtual Session& SetNeedResponse(bool need);
  virtual Session& SetMsgType(const char* text);
  virtual Session& SetReqType(const char* text);
  // Time-out in seconds; blocking := (seconds != 0); "Timeout" := seconds (unsigned).
  virtual Session& SetTimeout(unsigned seconds);

  // The request itself, for sending.
  operator Package&();

  void SetSessionId(const char* id);
  std::string GetSequence() const;
  std::string GetReceiver() const;
  bool GetNeedResponse() const;

  std::uint64_t CreateTick() const { return create_tick_; }
  int Timeout() const { return timeout_; }
  const Package& Request() const { return request_; }

  // Stores the response (sharing its root).
  void SetResponse(Package response);
  Package GetResponse() const;

  // Blocks for at most 1.25 times the time-out until a response was delivered; false at once
  // when the session is not blocking. True means some response was stored (the Processor's
  // time-out failure included): read its "Result".
  bool Wait();
  // Delivers the stored response: wakes the caller of Wait, or runs the callback, or logs and
  // drops it.
  void ProcessResponse();

  // Runs `hook` inside every Wait between the end of its wait on the event and its look at the
  // outcome, so that a test can deliver a response exactly then; null (the default): none.
  static void SetWaitEndedHookForTesting(void (*hook)(Session&));

 protected:
  // The callback, for the kinds that have one.
  const ResponseCallback& Callback() const { return callback_; }

 private:
  struct WaitState;

  std::uint64_t create_tick_ = 0;
  int timeout_ = 5;
  ResponseCallback callback_;
  std::unique_ptr<WaitState> wait_;  // the event and the hand-over state, see Session.cpp
  Package request_;
  Package response_;
  bool blocking_ = false;
};

class Event : public Session {
 public:
  // The Session constructor, then "ReqType" := "Event".
  Event(const char* sender, const Parameter& param, ResponseCallback callback);
  // A name other than null and "All" becomes "Business_" + name; then the Session rule.
  Session& SetReceiver(const char* name) override;
};

class Ability : public Session {
 public:
  // The Session constructor with no callback, then "ReqType" := "Ability"; a non-null
  // session_id replaces the generated "SessionId" (an empty text gives an empty one).
  Ability(const char* sender, const char* session_id, const Parameter& param);
};

}  // namespace Tavrin
