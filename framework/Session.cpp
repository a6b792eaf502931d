#include "framework/Session.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/Mutex.h"

namespace Tavrin {

namespace {

constexpr char kSource[] = "Session";
constexpr char kWait[] = "Tavrin::Session::Wait";
constexpr char kProcessResponse[] = "Tavrin::Session::ProcessResponse";
constexpr char kOperatorPackage[] = "Tavrin::Session::operator class Tavrin::Package &";

// Wait allows a quarter more than the time-out, so that the Processor's time-out failure
// normally arrives first. Capped below the "no limit" value of the event.
std::uint32_t WaitMilliseconds(int timeout) {
  const double ms = static_cast<double>(static_cast<unsigned>(timeout)) * 1.25 * 1000.0;
  constexpr double kMax = static_cast<double>(plat::Event::kInfinite - 1);
  return ms >= kMax ? plat::Event::kInfinite - 1 : static_cast<std::uint32_t>(ms);
}

// A null text where one is required is written as the empty text rather than crash the host.
const char* Text(const char* text) { return text != nullptr ? text : ""; }

// A plain atomic pointer, so that nothing of it is destroyed while a module's thread may still
// wait at unload.
std::atomic<void (*)(Session&)> g_wait_ended{nullptr};

}  // namespace

// The hand-over between the caller of Wait and the thread that delivers the response.
//
// A blocking session expects its sender to call Wait, and the response may come back before
// that call has begun. All decisions are taken under `mutex`: ProcessResponse treats the
// session as waited on while a Wait runs *or* while a blocking session's Wait has not yet
// finished, and then signals the event, creating it first if Wait has not done so. The event
// is auto-reset and keeps a signal that nobody waits for, so a Wait that starts after the
// signal returns at once. Once Wait has returned (say, after its own time-out), a later
// response goes to the callback as for a session nobody waits on. A response handed over
// while Wait's own time runs out is still Wait's: its wait ended just before the signal came,
// so Wait looks at `handed_over` once it has the mutex again.
struct Session::WaitState {
  plat::Mutex mutex;
  std::unique_ptr<plat::Event> event TAVRIN_GUARDED_BY(mutex);  // (the pointer; the event is safe)
  bool waiting TAVRIN_GUARDED_BY(mutex) = false;                // a thread is inside Wait
  bool wait_finished TAVRIN_GUARDED_BY(mutex) = false;          // Wait has returned
  bool handed_over TAVRIN_GUARDED_BY(mutex) = false;            // ProcessResponse signalled Wait

  plat::Event* EnsureEvent() TAVRIN_REQUIRES(mutex) {
    if (!event) event = std::make_unique<plat::Event>();
    return event.get();
  }
};

Session::Session(const char* sender, const Parameter& param, ResponseCallback callback)
    : callback_(std::move(callback)), wait_(std::make_unique<WaitState>()) {
  Json::Value& root = request_.Root();
  root["Sender"] = Text(sender);
  root["MsgType"] = "Request";
  root["SessionId"] = std::string(Text(sender)) + Package::GenSequence();
  root["Sequence"] = "SEQ" + Package::GenSequence();
  root["Parameter"] = param.Value();
  create_tick_ = plat::TickCount64();
}

Session::~Session() = default;

Session& Session::SetSender(const char* name) {
  request_.Root()["Sender"] = Text(name);
  return *this;
}

Session& Session::SetReceiver(const char* name) {
  request_.Root()["Receiver"] = (name == nullptr || *name == '\0') ? "All" : name;
  return *this;
}

Session& Session::SetNeedResponse(bool need) {
  request_.Root()["NeedResponse"] = need;
  return *this;
}

Session& Session::SetMsgType(const char* text) {
  request_.Root()["MsgType"] = Text(text);
  return *this;
}

Session& Session::SetReqType(const char* text) {
  request_.Root()["ReqType"] = Text(text);
  return *this;
}

Session& Session::SetTimeout(unsigned seconds) {
  {
    plat::MutexLock lock(wait_->mutex);
    timeout_ = static_cast<int>(seconds);
    blocking_ = seconds != 0;
  }
  request_.Root()["Timeout"] = Json::UInt(seconds);
  return *this;
}

Session::operator Package&() {
  TAVRIN_TRACE(trace, kSource, kOperatorPackage);
  return request_;
}

void Session::SetSessionId(const char* id) { request_.Root()["SessionId"] = Text(id); }

std::string Session::GetSequence() const { return request_.GetSequence(); }
std::string Session::GetReceiver() const { return request_.GetReceiver(); }
bool Session::GetNeedResponse() const { return request_.GetNeedResponse(); }

void Session::SetResponse(Package response) {
  plat::MutexLock lock(wait_->mutex);
  response_ = std::move(response);
}

Package Session::GetResponse() const {
  plat::MutexLock lock(wait_->mutex);
  return response_;
}

bool Session::Wait() {
  TAVRIN_TRACE(trace, kSource, kWait);
  plat::Event* event = nullptr;
  int timeout = 0;
  {
    plat::MutexLock lock(wait_->mutex);
    if (!blocking_) {
      TAVRIN_LOG_INFO(kSource, kWait, "Session is not blocked.");
      TAVRIN_TRACE_END(trace, "False");
      return false;
    }
    event = wait_->EnsureEvent();
    if (!event->Valid()) {
      wait_->wait_finished = true;
      TAVRIN_LOG_ERROR(kSource, kWait, "CreateEvent() failed: %d", event->CreateError());
      return false;
    }
    wait_->waiting = true;
    timeout = timeout_;
  }
  const std::uint32_t ms = WaitMilliseconds(timeout);
  TAVRIN_LOG_INFO(kSource, kWait, "Start wait response: Event: %08X | %d ms",
                  static_cast<unsigned>(event->Id()), static_cast<int>(ms));
  const plat::WaitResult result = event->Wait(ms);
  if (void (*wait_ended)(Session&) = g_wait_ended.load()) wait_ended(*this);
  bool handed_over = false;
  {
    plat::MutexLock lock(wait_->mutex);
    wait_->waiting = false;
    wait_->wait_finished = true;
    handed_over = wait_->handed_over;
  }
  // The response came as the wait ended: it is stored, and nobody else will deliver it.
  if (handed_over && result != plat::WaitResult::kSignaled) {
    TAVRIN_TRACE_END(trace, "True");
    return true;
  }
  switch (result) {
    case plat::WaitResult::kSignaled:
      TAVRIN_TRACE_END(trace, "True");
      return true;
    case plat::WaitResult::kTimedOut:
      TAVRIN_LOG_WARN(kSource, kWait, "Waiting for response timeout.");
      TAVRIN_TRACE_END(trace, "False");
      return false;
    case plat::WaitResult::kFailed:
      break;
  }
  TAVRIN_LOG_ERROR(kSource, kWait, "Waiting for response to fail: %d", -1);
  TAVRIN_TRACE_END(trace, "False");
  return false;
}

void Session::ProcessResponse() {
  TAVRIN_TRACE(trace, kSource, kProcessResponse);
  Package response;
  {
    plat::MutexLock lock(wait_->mutex);
    if (wait_->waiting || (blocking_ && !wait_->wait_finished)) {
      TAVRIN_LOG_DEBUG(kSource, kProcessResponse, "Session is waitting.");
      plat::Event* event = wait_->EnsureEvent();
      if (event->Valid()) {
        TAVRIN_LOG_DEBUG(kSource, kProcessResponse, "Set event.");
        wait_->handed_over = true;
        event->Set();
      } else {
        TAVRIN_LOG_ERROR(kSource, kProcessResponse, "Wait event was not created.");
      }
      return;
    }
    response = response_;
  }
  // Nobody waits: the callback runs without the lock, so that it may use this session.
  TAVRIN_LOG_DEBUG(kSource, kProcessResponse, "Session is not waitting.");
  const Parameter parameter = response.GetParameter();
  if (callback_) {
    TAVRIN_LOG_INFO(kSource, kProcessResponse, "Process Response: %s", response.ToString().c_str());
    callback_(response, parameter);
  } else {
    TAVRIN_LOG_WARN(kSource, kProcessResponse,
                    "Call back function was not set, response message drop: %s",
                    response.ToString().c_str());
  }
}

void Session::SetWaitEndedHookForTesting(void (*hook)(Session&)) { g_wait_ended.store(hook); }

Event::Event(const char* sender, const Parameter& param, ResponseCallback callback)
    : Session(sender, param, std::move(callback)) {
  SetReqType("Event");
}

Session& Event::SetReceiver(const char* name) {
  if (name == nullptr || std::string(name) == "All") return Session::SetReceiver(name);
  const std::string prefixed = "Business_" + std::string(name);
  return Session::SetReceiver(prefixed.c_str());
}

Ability::Ability(const char* sender, const char* session_id, const Parameter& param)
    : Session(sender, param, ResponseCallback()) {
  SetReqType("Ability");
  if (session_id != nullptr) SetSessionId(session_id);
}

}  // namespace Tavrin
