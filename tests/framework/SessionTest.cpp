// The session kinds: the request each builds, the receiver rules, Wait's limits and results,
// delivery to a waiter, a callback or nobody, and a response that comes before Wait starts.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "framework/Session.h"
#include "framework/message/Package.h"
#include "tests/support/TestSupport.h"

namespace Tavrin::test {
namespace {

// Drives Event, Ability and Session objects directly, with no transport, and checks the request
// they build and where a response ends up. A response arrives in two steps: SetResponse stores it,
// then ProcessResponse decides who gets it. After SetTimeout with a value above zero the response
// belongs to Wait, so the first ProcessResponse wakes the waiter and a second one runs the
// callback. Without that call, or once Wait has timed out, ProcessResponse goes straight to the
// callback. LogCapture shows through log lines and Wait's trace result which path was taken, and
// Recorder shows whether the callback ran.
constexpr char kWait[] = "Tavrin::Session::Wait";

Parameter ActionParameter() {
  Parameter parameter{Json::Value(Json::objectValue)};
  parameter.Set("Action", "Go");
  return parameter;
}

// Result and Parameter.Done are set apart so that a test can tell that the callback got both the
// response and its Parameter. JsonCpp turns the null root into an object on the first write by
// name.
Package Answer(const char* result) {
  Package response;
  response.Root()["MsgType"] = "Response";
  response.Root()["Result"] = result;
  response.Root()["Parameter"]["Done"] = "yes";
  return response;
}

// Counts callback runs and keeps what the last one saw.
struct Recorder {
  std::atomic<int> calls{0};
  std::string result;
  std::string done;
  ResponseCallback Callback() {
    // The lambda holds a bare pointer to this Recorder, so the Recorder must outlive the session;
    // the tests declare it before the session for that reason. The count goes up last, so a thread
    // that sees the new count also sees the two texts.
    return [this](const Package& response, const Parameter& parameter) {
      result = response.GetResult();
      done = parameter.GetString("Done");
      ++calls;
    };
  }
};

TEST(SessionTest, ConstructorWritesTheRequestFromTwoDraws) {
  std::uint32_t next = 0;
  // Counting 1, 2, ... makes the order of the draws visible: a value v is written as v + 100001
  // here, so the first draw gives 100002 for SessionId and the second 100003 for Sequence.
  Package::SetRandomSourceForTesting([&next](std::uint32_t* v) {
    *v = ++next;
    return true;
  });
  Event event("Business_PageGate", ActionParameter(), nullptr);
  // The source is shared by the whole process and refers to the local counter, so it is taken out
  // while the counter still exists.
  Package::SetRandomSourceForTesting(nullptr);
  EXPECT_EQ(event.Request().ToString(),
            R"({"MsgType":"Request","Parameter":{"Action":"Go"},"ReqType":"Event",)"
            R"("Sender":"Business_PageGate","Sequence":"SEQ100003",)"
            R"("SessionId":"Business_PageGate100002"})");
  // The default of 5 is held by the session but is not in the request text above; Timeout appears
  // there after SetTimeout.
  EXPECT_EQ(event.Timeout(), 5);
  EXPECT_GT(event.CreateTick(), 0u);
}

TEST(SessionTest, AbilityTakesTheCallersSessionId) {
  Ability generated("Me", nullptr, Parameter());
  const std::string id = generated.Request().GetSessionId();
  // Two characters of the sender's name plus six drawn digits.
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.substr(0, 2), "Me");
  EXPECT_EQ(generated.Request().GetReqType(), "Ability");
  // A null id asks for a generated one, while an empty text is a given id and is kept as it is.
  Ability empty("Me", "", Parameter());
  EXPECT_EQ(empty.Request().GetSessionId(), "");
  Ability taken("Me", "Peer123456", Parameter());
  EXPECT_EQ(taken.Request().GetSessionId(), "Peer123456");
}

TEST(SessionTest, NullTextsAreWrittenEmpty) {
  Event event(nullptr, Parameter(), nullptr);
  event.SetSender(nullptr).SetMsgType(nullptr).SetReqType(nullptr);
  event.SetSessionId(nullptr);
  EXPECT_EQ(event.Request().GetSender(), "");
  EXPECT_EQ(event.Request().GetMsgType(), "");
  EXPECT_EQ(event.Request().GetReqType(), "");
  EXPECT_EQ(event.Request().GetSessionId(), "");
}

TEST(SessionTest, ReceiverRulesPerKind) {
  struct Case {
    const char* name;
    const char* event;    // written by an Event
    const char* session;  // written by a Session or an Ability
  };
  // An Event puts "Business_" before a name unless the name is "All" or null; even an empty name
  // gets the prefix. The other two kinds keep the name and turn both null and empty into "All".
  const Case cases[] = {
      {"CanvasApp", "Business_CanvasApp", "CanvasApp"},
      {"All", "All", "All"},
      {nullptr, "All", "All"},
      {"", "Business_", "All"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "null" : c.name);
    Event event("Me", Parameter(), nullptr);
    Ability ability("Me", nullptr, Parameter());
    Session session("Me", Parameter(), nullptr);
    EXPECT_EQ(event.SetReceiver(c.name).GetReceiver(), c.event);
    EXPECT_EQ(ability.SetReceiver(c.name).GetReceiver(), c.session);
    EXPECT_EQ(session.SetReceiver(c.name).GetReceiver(), c.session);
  }
}

TEST(SessionTest, SettersWriteTheRequest) {
  Event event("Me", Parameter(), nullptr);
  event.SetSender("Other").SetNeedResponse(true).SetMsgType("Response").SetReqType("Query");
  event.SetTimeout(4);
  event.SetSessionId("S1");
  // A session can be passed where a const Package& is wanted; the text read here is that of its
  // request.
  const Package& request = event;
  // The sequence is random in this test, so the expected text takes it from the session itself.
  // The null Parameter is what a default Parameter() writes.
  EXPECT_EQ(request.ToString(),
            R"({"MsgType":"Response","NeedResponse":true,"Parameter":null,"ReqType":"Query",)"
            R"("Sender":"Other","Sequence":")" +
                event.GetSequence() + R"(","SessionId":"S1","Timeout":4})");
  EXPECT_TRUE(event.GetNeedResponse());
  EXPECT_TRUE(event.Request().Root()["Timeout"].isUInt());
}

TEST(SessionTest, NotBlockingSessionReturnsAtOnce) {
  for (unsigned timeout : {5u, 0u}) {
    SCOPED_TRACE(timeout);
    LogCapture capture;
    Event event("Me", Parameter(), nullptr);
    // The pass with 5 leaves the session's default untouched, which shows that having a time-out
    // is not enough: SetTimeout must be called, and with a value other than 0, before Wait blocks.
    if (timeout == 0) event.SetTimeout(0);
    EXPECT_FALSE(event.Wait());
    EXPECT_EQ(capture.Count(LogLevel::kInfo, "Session is not blocked."), 1);
    EXPECT_EQ(capture.TraceEnds(kWait), std::vector<std::string>{"False"});
  }
}

// A waiter blocked in Wait is woken by the delivering thread; the wait allows 1.25 times the
// time-out; the callback then runs on the caller's own ProcessResponse.
TEST(SessionTest, DeliveryWakesTheWaiterWithTheWaitTimeOfItsTimeout) {
  struct Case {
    unsigned timeout;
    const char* limit;
  };
  for (const Case& c : {Case{1, " | 1250 ms"}, Case{4, " | 5000 ms"}, Case{5, " | 6250 ms"}}) {
    SCOPED_TRACE(c.timeout);
    LogCapture capture;
    Recorder recorder;
    auto event = std::make_shared<Event>("Me", Parameter(), recorder.Callback());
    event->SetTimeout(c.timeout);
    std::thread receiver([&] {
      // Delivery is held back until Wait has logged its start, so this covers waking a started
      // wait; delivery before Wait has its own test below. If the line never comes, the assertion
      // leaves the lambda and Wait times out.
      ASSERT_TRUE(WaitUntil([&] { return capture.CountContaining("Start wait response") > 0; }));
      event->SetResponse(Answer("Success"));
      event->ProcessResponse();
    });
    const bool woken = event->Wait();
    // Joined before the checks so that the log is complete and the other thread no longer uses the
    // session.
    receiver.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(capture.CountContaining(c.limit), 1);
    EXPECT_EQ(capture.Count(LogLevel::kDebug, "Set event."), 1);
    EXPECT_EQ(recorder.calls, 0);
    // The receiver's call only woke the waiter. With Wait over, this second call runs the callback
    // on the present thread.
    event->ProcessResponse();
    EXPECT_EQ(recorder.calls, 1);
    EXPECT_EQ(recorder.result, "Success");
    EXPECT_EQ(recorder.done, "yes");
  }
}

// The response is delivered after the request went out but before the caller reached Wait:
// it must not take the callback path, and Wait must return it at once, not time out.
TEST(SessionTest, ResponseBeforeWaitStillWakesIt) {
  LogCapture capture;
  Recorder recorder;
  Event event("Me", Parameter(), recorder.Callback());
  event.SetTimeout(1);
  event.SetResponse(Answer("Failure"));
  event.ProcessResponse();
  EXPECT_EQ(recorder.calls, 0);
  // True means that a response came, not that it reports success: this one carries "Failure".
  EXPECT_TRUE(event.Wait());
  EXPECT_EQ(capture.Count(LogLevel::kWarn, "Waiting for response timeout."), 0);
  EXPECT_EQ(capture.TraceEnds(kWait), std::vector<std::string>{"True"});
  event.ProcessResponse();
  EXPECT_EQ(recorder.result, "Failure");
}

// The response is delivered just as Wait's own time runs out, after its wait on the event has
// ended: it is still Wait's, so the caller gets it, not a time-out, and nothing is lost.
TEST(SessionTest, ResponseDeliveredAsTheWaitEndsIsStillTheWaitersOwn) {
  LogCapture capture;
  Recorder recorder;
  Event event("Me", Parameter(), recorder.Callback());
  event.SetTimeout(1);
  // The hook runs inside Wait on the waiting session itself, which hits the gap between the end of
  // the wait and Wait's decision without relying on thread timing.
  Session::SetWaitEndedHookForTesting([](Session& session) {
    session.SetResponse(Answer("Failure"));
    session.ProcessResponse();
  });
  const bool answered = event.Wait();
  // The hook is static, so it has to go before another test calls Wait.
  Session::SetWaitEndedHookForTesting(nullptr);
  EXPECT_TRUE(answered);
  EXPECT_EQ(recorder.calls, 0);
  EXPECT_EQ(capture.Count(LogLevel::kWarn, "Waiting for response timeout."), 0);
  EXPECT_EQ(capture.TraceEnds(kWait), std::vector<std::string>{"True"});
  event.ProcessResponse();
  EXPECT_EQ(recorder.calls, 1);
  EXPECT_EQ(recorder.result, "Failure");
}

TEST(SessionTest, WaitTimesOutAndALateResponseGoesToTheCallback) {
  LogCapture capture;
  Recorder recorder;
  Event event("Me", Parameter(), recorder.Callback());
  event.SetTimeout(1);
  // Nothing is delivered, so this takes the full 1250 ms that a time-out of 1 allows.
  EXPECT_FALSE(event.Wait());
  EXPECT_EQ(capture.Count(LogLevel::kWarn, "Waiting for response timeout."), 1);
  EXPECT_EQ(capture.TraceEnds(kWait), std::vector<std::string>{"False"});
  event.SetResponse(Answer("Success"));
  event.ProcessResponse();
  EXPECT_EQ(recorder.calls, 1);
  // The spelling is that of the logged text and has to match it exactly.
  EXPECT_EQ(capture.Count(LogLevel::kDebug, "Session is not waitting."), 1);
}

TEST(SessionTest, CallbackOrDropWhenNobodyWaits) {
  LogCapture capture;
  Recorder recorder;
  Event event("Me", Parameter(), recorder.Callback());
  event.SetResponse(Answer("Success"));
  event.ProcessResponse();
  EXPECT_EQ(recorder.calls, 1);
  // The text is taken after the callback has run. Recorder reads just members that Answer set;
  // reading an absent one would add it as null and the text could differ from the logged one.
  const std::string written = event.GetResponse().ToString();
  EXPECT_EQ(capture.Count(LogLevel::kInfo, "Process Response: " + written), 1);

  // With no callback given, the response is dropped with a warning that carries its text.
  Ability ability("Me", nullptr, Parameter());
  ability.SetResponse(Answer("Success"));
  ability.ProcessResponse();
  EXPECT_EQ(
      capture.Count(LogLevel::kWarn, "Call back function was not set, response message drop: " +
                                         ability.GetResponse().ToString()),
      1);
}

TEST(SessionTest, ResponseIsSharedNotCopied) {
  Session session("Me", Parameter(), nullptr);
  Package response = Answer("Success");
  response.SetChannelId(3);
  session.SetResponse(response);
  // The write comes after SetResponse, so seeing it through the session proves that both hold the
  // same root.
  response.Root()["Result"] = "Changed";
  EXPECT_EQ(session.GetResponse().GetResult(), "Changed");
  EXPECT_EQ(session.GetResponse().ChannelId(), 3);
}

}  // namespace
}  // namespace Tavrin::test
