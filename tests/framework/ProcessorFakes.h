#pragma once

// Test doubles for the Processor: a channel without sockets that hands out queued messages and
// records the frames sent on it, and a Processor whose request entries record their calls.
//
// Threads: the test thread queues and reads; the Processor's threads call Recv, DoSend and the
// entries. Everything recorded is kept as text, never as a Package shared with those threads.

#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/Processor.h"
#include "framework/TavrinException.h"
#include "framework/message/Package.h"
#include "framework/transport/TransChannel.h"
#include "platform/Mutex.h"
#include "tests/support/TestSupport.h"

namespace Tavrin::test {

// A Package read from JSON text; a test failure when the text is not JSON.
inline Package MakePackage(const std::string& json) {
  Package package;
  const ParseResult parsed = package.Parse(json);
  EXPECT_TRUE(parsed.ok) << json << ": " << parsed.errors;
  return package;
}

// The compact JSON of `json`, as the module writes it.
inline std::string Compact(const std::string& json) { return MakePackage(json).ToString(); }

// The JSON text inside a frame ("\n" + length + "\n" + text); "" when the frame is malformed
// or its length does not match.
inline std::string Unframe(const std::string& frame) {
  if (frame.size() < 3 || frame[0] != '\n') return "";
  const std::size_t end = frame.find('\n', 1);
  if (end == std::string::npos || end == 1) return "";
  const std::string digits = frame.substr(1, end - 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return "";
  const std::string text = frame.substr(end + 1);
  if (std::stoul(digits) != text.size()) return "";
  return text;
}

class FakeChannel : public TransChannel {
 public:
  FakeChannel() = default;

  // Queues a message for Recv. A message queued as text is read from it when taken, and
  // handed out with its text as the real channel hands it out (RecvWithText).
  void Push(Package message);
  void Push(const std::string& json);
  // Queues a step that Recv runs instead of returning a queued message: it may block, throw or
  // return the message to hand out.
  void PushStep(std::function<Package()> step);
  // The next DoSend throws TavrinException(message) instead of recording its frame.
  void FailNextSend(const std::string& message);

  // The JSON texts of the frames sent so far.
  std::vector<std::string> Sent() const;
  // Waits (scaled) until at least `count` frames were sent.
  bool WaitForSent(std::size_t count, int limit_ms = 5000) const;
  // Waits (scaled) until every queued item was taken and the receive thread came back for the
  // next one, so that it has finished with everything queued.
  bool WaitDrained(int limit_ms = 5000) const;

  Package Recv() override;
  Package RecvWithText(std::string* text) override;
  bool DoSend(const char* frame, int length) override;

 private:
  mutable plat::Mutex mutex_;
  mutable plat::CondVar changed_;
  // Each gives the message to hand out and the text that goes with it.
  std::deque<std::function<Package(std::string* text)>> steps_ TAVRIN_GUARDED_BY(mutex_);
  std::vector<std::string> sent_ TAVRIN_GUARDED_BY(mutex_);
  std::string send_failure_ TAVRIN_GUARDED_BY(mutex_);
  long recv_calls_ TAVRIN_GUARDED_BY(mutex_) = 0;
  long last_taken_call_ TAVRIN_GUARDED_BY(mutex_) = -1;
};

// One call of a request entry, as text.
struct EntryCall {
  std::string entry;      // "OnEvent", "OnQuery" or "OnAbility"
  std::string request;    // the request's compact JSON at the call
  std::string parameter;  // the parameter's compact JSON
  bool has_result = false;
};

class RecordingProcessor : public Processor {
 public:
  explicit RecordingProcessor(const std::string& name) { PluginName = name; }
  ~RecordingProcessor() override { StopProcessor(); }

  // What every entry does after recording its call: throw TavrinException with this text
  // (when not empty), or throw std::runtime_error (when `throw_other`), or write `result`
  // (when not null) into the result slot. Set before the threads run.
  std::string throw_message;
  std::atomic<bool> throw_other{false};
  Json::Value result;
  // Before that, the entry writes into its parameter: a member read that is absent (which adds
  // it) and a member set.
  bool write_parameter = false;

  std::vector<EntryCall> Calls() const;
  bool WaitForCalls(std::size_t count, int limit_ms = 5000) const;
  bool Stopping() const { return StopFlag; }

  void OnEvent(const Package& request, const Parameter& parameter, Parameter* slot) override {
    Record("OnEvent", request, parameter, slot);
  }
  void OnQuery(const Package& request, const Parameter& parameter, Parameter* slot) override {
    Record("OnQuery", request, parameter, slot);
  }
  void OnAbility(const Package& request, const Parameter& parameter, Parameter* slot) override {
    Record("OnAbility", request, parameter, slot);
  }

 private:
  void Record(const char* entry, const Package& request, const Parameter& parameter,
              Parameter* slot);

  mutable plat::Mutex mutex_;
  mutable plat::CondVar changed_;
  std::vector<EntryCall> calls_ TAVRIN_GUARDED_BY(mutex_);
};

// ---- FakeChannel ------------------------------------------------------------------------------

inline void FakeChannel::Push(Package message) {
  PushStep([message] { return message; });
}

inline void FakeChannel::Push(const std::string& json) {
  (void)MakePackage(json);  // a test failure now when it is no JSON
  plat::MutexLock lock(mutex_);
  steps_.push_back([json](std::string* text) {
    Package message;
    if (message.Parse(json).compact) *text = json;
    return message;
  });
  changed_.NotifyAll();
}

inline void FakeChannel::PushStep(std::function<Package()> step) {
  plat::MutexLock lock(mutex_);
  steps_.push_back([step](std::string*) { return step(); });
  changed_.NotifyAll();
}

inline void FakeChannel::FailNextSend(const std::string& message) {
  plat::MutexLock lock(mutex_);
  send_failure_ = message;
}

inline std::vector<std::string> FakeChannel::Sent() const {
  plat::MutexLock lock(mutex_);
  return sent_;
}

inline bool FakeChannel::WaitForSent(std::size_t count, int limit_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(limit_ms);
  plat::MutexLock lock(mutex_);
  while (sent_.size() < count) {
    if (!changed_.WaitUntil(mutex_, deadline)) return sent_.size() >= count;
  }
  return true;
}

inline bool FakeChannel::WaitDrained(int limit_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(limit_ms);
  plat::MutexLock lock(mutex_);
  while (!steps_.empty() || recv_calls_ <= last_taken_call_) {
    if (!changed_.WaitUntil(mutex_, deadline)) {
      return steps_.empty() && recv_calls_ > last_taken_call_;
    }
  }
  return true;
}

// Waits a little for a queued item, as the real channel waits for data, so that an idle
// receive thread does not spin.
inline Package FakeChannel::Recv() {
  std::string text;
  return RecvWithText(&text);
}

inline Package FakeChannel::RecvWithText(std::string* text) {
  text->clear();
  std::function<Package(std::string*)> step;
  {
    plat::MutexLock lock(mutex_);
    const long call = ++recv_calls_;
    changed_.NotifyAll();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (steps_.empty()) {
      if (!changed_.WaitUntil(mutex_, deadline) && steps_.empty()) return Package();
    }
    step = std::move(steps_.front());
    steps_.pop_front();
    last_taken_call_ = call;
  }
  return step(text);
}

inline bool FakeChannel::DoSend(const char* frame, int length) {
  plat::MutexLock lock(mutex_);
  if (!send_failure_.empty()) {
    const std::string message = send_failure_;
    send_failure_.clear();
    throw TavrinException(message);
  }
  sent_.push_back(Unframe(std::string(frame, static_cast<std::size_t>(length))));
  changed_.NotifyAll();
  return true;
}

// ---- RecordingProcessor -----------------------------------------------------------------------

inline std::vector<EntryCall> RecordingProcessor::Calls() const {
  plat::MutexLock lock(mutex_);
  return calls_;
}

inline bool RecordingProcessor::WaitForCalls(std::size_t count, int limit_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(limit_ms);
  plat::MutexLock lock(mutex_);
  while (calls_.size() < count) {
    if (!changed_.WaitUntil(mutex_, deadline)) return calls_.size() >= count;
  }
  return true;
}

inline void RecordingProcessor::Record(const char* entry, const Package& request,
                                       const Parameter& parameter, Parameter* slot) {
  {
    plat::MutexLock lock(mutex_);
    calls_.push_back(EntryCall{entry, request.ToString(), parameter.ToString(), slot != nullptr});
    changed_.NotifyAll();
  }
  if (write_parameter) {
    Parameter written = parameter;
    (void)written.GetString("Absent");
    written.Set("Keep", "written");
  }
  if (!throw_message.empty()) throw TavrinException(throw_message);
  if (throw_other) throw std::runtime_error("not a framework exception");
  if (slot != nullptr && !result.isNull()) slot->Value() = result;
}

}  // namespace Tavrin::test
