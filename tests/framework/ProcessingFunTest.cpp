// Dispatch of one request into the plugin's entries and the outcome written into its
// response; the route registration request.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "framework/Processor.h"
#include "framework/message/Package.h"
#include "tests/framework/ProcessorFakes.h"
#include "tests/support/TestSupport.h"

namespace Tavrin::test {
namespace {

// Calls Processor::ProcessingFun directly on the test thread, with no channel and no running
// threads, and checks what it leaves in the response. A table gives the request, the behaviour of
// the recording entry and the whole response text expected; each response starts as a clone of its
// request, so members that dispatch must leave alone are checked as well. Two further tests cover
// an exception outside the framework's own type and a result the entry still shares. The last two
// check the registration frame with Package's random source replaced, and that replacement has to
// be undone because it outlives the test.
constexpr char kName[] = "Business_PageGate";
// The function name on ProcessingFun's trace lines, by which TraceEnds picks them out of the log.
constexpr char kDispatch[] = "Tavrin::Processor::ProcessingFun";

// One row of the table. The columns parameter and slot are compared only when entry is not empty,
// so rows in which nothing is called fill them with "" and false.
struct DispatchCase {
  const char* name;
  const char* request;    // JSON; the response starts as its clone
  const char* behaviour;  // "result": entry writes {"Answer":1}; "untouched"; "throw"; "other"
  bool stopped;           // the stop flag is set before the call
  const char* entry;      // entry expected to be called, "" for none
  const char* parameter;  // JSON the entry must receive
  bool slot;              // whether the entry gets a result slot
  const char* response;   // the whole response expected afterwards
  // Also decides the expected trace end: "True" for true, an empty text for false.
  bool returns;
};

// Requests as the router delivers them; "P" is the payload every case carries.
#define EVENT_NR R"("MsgType":"Request","ReqType":"Event","Sequence":"SEQ1","NeedResponse":true)"
// The entry receives the whole outer object, {"Action":"Go","Parameter":{"x":1}}, not the inner
// Parameter. A macro is needed here because adjacent string literals join, while character arrays
// do not.
#define PAYLOAD R"("Parameter":{"Action":"Go","Parameter":{"x":1}})"
// The key under Actions has to equal kName. OnAbility then receives only the value beneath it,
// {"Action":"Up"}.
#define ACTIONS_OWN R"("Parameter":{"Actions":{"Business_PageGate":{"Action":"Up"}}})"

// The rows pin down when a slot exists: an event or ability gets one only if NeedResponse is true,
// a query gets one regardless. A success without a slot leaves the response as the clone, whereas
// a failure is written even when no answer was asked for, and it keeps the request's Parameter.
const DispatchCase kCases[] = {
    {"event answered with the entry's result", "{" EVENT_NR "," PAYLOAD "}", "result", false,
     "OnEvent", R"({"Action":"Go","Parameter":{"x":1}})", true,
     "{" EVENT_NR R"(,"Parameter":{"Answer":1},"Result":"Success"})", true},
    {"event whose entry leaves the slot gives a null Parameter", "{" EVENT_NR "," PAYLOAD "}",
     "untouched", false, "OnEvent", R"({"Action":"Go","Parameter":{"x":1}})", true,
     "{" EVENT_NR R"(,"Parameter":null,"Result":"Success"})", true},
    {"event without NeedResponse: no slot, nothing written",
     R"({"MsgType":"Request","ReqType":"Event",)" PAYLOAD "}", "result", false, "OnEvent",
     R"({"Action":"Go","Parameter":{"x":1}})", false,
     R"({"MsgType":"Request","ReqType":"Event",)" PAYLOAD "}", true},
    {"event with NeedResponse false: no slot",
     R"({"ReqType":"Event","NeedResponse":false,)" PAYLOAD "}", "result", false, "OnEvent",
     R"({"Action":"Go","Parameter":{"x":1}})", false,
     R"({"ReqType":"Event","NeedResponse":false,)" PAYLOAD "}", true},
    {"event with an empty entry parameter", R"({"ReqType":"Event","NeedResponse":true})",
     "untouched", false, "OnEvent", "null", true,
     R"({"ReqType":"Event","NeedResponse":true,"Parameter":null,"Result":"Success"})", true},
    {"query without NeedResponse still gets a slot and Success",
     R"({"ReqType":"Query",)" PAYLOAD "}", "result", false, "OnQuery",
     R"({"Action":"Go","Parameter":{"x":1}})", true,
     R"({"ReqType":"Query","Parameter":{"Answer":1},"Result":"Success"})", true},
    {"ability gets its own entry of Actions",
     R"({"ReqType":"Ability","NeedResponse":true,)" ACTIONS_OWN "}", "result", false, "OnAbility",
     R"({"Action":"Up"})", true,
     R"({"ReqType":"Ability","NeedResponse":true,"Parameter":{"Answer":1},"Result":"Success"})",
     true},
    {"ability without NeedResponse: no slot, nothing written",
     R"({"ReqType":"Ability",)" ACTIONS_OWN "}", "result", false, "OnAbility", R"({"Action":"Up"})",
     false, R"({"ReqType":"Ability",)" ACTIONS_OWN "}", true},
    {"ability with entries for other names only",
     R"({"ReqType":"Ability","NeedResponse":true,"Parameter":{"Actions":)"
     R"({"Business_Canvas":{"A":1},"business_pagegate":{"A":1}}}})",
     "result", false, "", "", false,
     R"({"ReqType":"Ability","NeedResponse":true,"Parameter":{"Actions":)"
     R"({"Business_Canvas":{"A":1},"business_pagegate":{"A":1}}},"Result":"Failure",)"
     R"("ErrCode":"999","ErrMsg":"Action [Business_PageGate] is not defined"})",
     true},
    {"ability whose own entry is an empty object",
     R"({"ReqType":"Ability","Parameter":{"Actions":{"Business_PageGate":{}}}})", "result", false,
     "", "", false,
     R"({"ReqType":"Ability","Parameter":{"Actions":{"Business_PageGate":{}}},)"
     R"("Result":"Failure","ErrCode":"999","ErrMsg":"Action [Business_PageGate] is not defined"})",
     true},
    {"ability without any Parameter", R"({"ReqType":"Ability"})", "result", false, "", "", false,
     R"({"ReqType":"Ability","Result":"Failure","ErrCode":"999",)"
     R"("ErrMsg":"Action [Business_PageGate] is not defined"})",
     true},
    {"ability after stop: nothing called, nothing written, false",
     R"({"ReqType":"Ability","NeedResponse":true,)" ACTIONS_OWN "}", "result", true, "", "", false,
     R"({"ReqType":"Ability","NeedResponse":true,)" ACTIONS_OWN "}", false},
    {"lower-case event is a type error", R"({"ReqType":"event","NeedResponse":true,)" PAYLOAD "}",
     "result", false, "", "", false,
     R"({"ReqType":"event","NeedResponse":true,)" PAYLOAD
     R"(,"Result":"Failure","ErrCode":"999","ErrMsg":"Request type error."})",
     true},
    {"RegTrace is a type error", R"({"ReqType":"RegTrace"})", "result", false, "", "", false,
     R"({"ReqType":"RegTrace","Result":"Failure","ErrCode":"999",)"
     R"("ErrMsg":"Request type error."})",
     true},
    {"no ReqType is a type error", R"({"MsgType":"Request"})", "result", false, "", "", false,
     R"({"MsgType":"Request","Result":"Failure","ErrCode":"999",)"
     R"("ErrMsg":"Request type error."})",
     true},
    {"event entry throwing keeps the request's Parameter", "{" EVENT_NR "," PAYLOAD "}", "throw",
     false, "OnEvent", R"({"Action":"Go","Parameter":{"x":1}})", true,
     "{" EVENT_NR "," PAYLOAD R"(,"Result":"Failure","ErrCode":"999","ErrMsg":"handler broke"})",
     true},
    {"query entry throwing", R"({"ReqType":"Query",)" PAYLOAD "}", "throw", false, "OnQuery",
     R"({"Action":"Go","Parameter":{"x":1}})", true,
     R"({"ReqType":"Query",)" PAYLOAD
     R"(,"Result":"Failure","ErrCode":"999","ErrMsg":"handler broke"})",
     true},
    {"ability entry throwing without NeedResponse still reports the failure",
     R"({"ReqType":"Ability",)" ACTIONS_OWN "}", "throw", false, "OnAbility", R"({"Action":"Up"})",
     false,
     R"({"ReqType":"Ability",)" ACTIONS_OWN
     R"(,"Result":"Failure","ErrCode":"999","ErrMsg":"handler broke"})",
     true},
};

#undef EVENT_NR
#undef PAYLOAD
#undef ACTIONS_OWN

TEST(ProcessingFunTest, WritesTheOutcomeOfEveryRequestKind) {
  for (const DispatchCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new processor for each row, because recorded calls, the configured behaviour and the stop
    // flag would otherwise carry over into the next one.
    RecordingProcessor processor(kName);
    const std::string behaviour = c.behaviour;
    // For "untouched" the result stays a null Json::Value, which makes Record skip the slot; the
    // response is then expected to hold "Parameter":null.
    if (behaviour == "result") processor.result["Answer"] = 1;
    if (behaviour == "throw") processor.throw_message = "handler broke";
    if (c.stopped) processor.StopProcessor();

    const Package request = MakePackage(c.request);
    // Cloned before GetReqType is called, so the response starts with exactly the members the row
    // spells out.
    Package response = request.Clone();
    LogCapture log;
    const bool returned = processor.ProcessingFun(request, response, request.GetReqType());

    EXPECT_EQ(returned, c.returns);
    // Compact parses and rewrites the expected text, so rows may list members in any order, but an
    // extra or absent member still fails.
    EXPECT_EQ(response.ToString(), Compact(c.response));
    const std::vector<EntryCall> calls = processor.Calls();
    if (std::string(c.entry).empty()) {
      EXPECT_TRUE(calls.empty());
    } else if (calls.size() != 1) {
      // Reports and goes on, since indexing calls[0] would be out of bounds after zero calls and
      // an ASSERT would skip the remaining rows.
      ADD_FAILURE() << "entry calls: " << calls.size();
    } else {
      EXPECT_EQ(calls[0].entry, c.entry);
      EXPECT_EQ(calls[0].parameter, Compact(c.parameter));
      EXPECT_EQ(calls[0].has_result, c.slot);
    }
    // Comparing with a vector of one element also checks that the call left exactly one trace end.
    EXPECT_EQ(log.TraceEnds(kDispatch), std::vector<std::string>{c.returns ? "True" : ""});
    // A failed request shows up in the response alone: dispatch itself writes no warning or error
    // line, even when the entry throws.
    for (const LogEntry& entry : log.Entries()) {
      EXPECT_TRUE(entry.trace) << "unexpected log line: " << entry.message;
    }
  }
}

// Only TavrinException becomes a Failure answer here. With throw_other the entry throws
// std::runtime_error, which leaves ProcessingFun and is left to the caller.
TEST(ProcessingFunTest, OtherExceptionsPassThrough) {
  RecordingProcessor processor(kName);
  processor.throw_other = true;
  const Package request = MakePackage(R"({"ReqType":"Event","NeedResponse":true})");
  Package response = request.Clone();
  EXPECT_THROW(processor.ProcessingFun(request, response, "Event"), std::runtime_error);
  // The response is still the bare clone: neither a null Parameter nor a Result was written before
  // the exception got out.
  EXPECT_EQ(response.ToString(), R"({"NeedResponse":true,"ReqType":"Event"})");
}

// An entry that keeps a handle on its result slot keeps what it wrote there: the answer gets a
// copy of a result that is still shared, and the request's "Parameter" is as it came.
TEST(ProcessingFunTest, AResultTheEntryStillSharesIsCopiedIntoTheAnswer) {
  // Runs without threads and without a PluginName, which the dispatch of an event does not need.
  struct KeepingProcessor : Processor {
    Parameter kept;
    // The slot is used without a null check because the request below sets NeedResponse to true.
    void OnEvent(const Package&, const Parameter&, Parameter* slot) override {
      slot->Value()["Answer"] = 1;
      kept = *slot;
    }
  } processor;
  // Parameter is the plain number 7, so any write of the entry's result into the request would
  // show in the last check.
  const Package request = MakePackage(R"({"ReqType":"Event","NeedResponse":true,"Parameter":7})");
  Package response = request.Clone();
  ASSERT_TRUE(processor.ProcessingFun(request, response, "Event"));
  EXPECT_EQ(
      response.ToString(),
      R"({"NeedResponse":true,"Parameter":{"Answer":1},"ReqType":"Event","Result":"Success"})");
  // Had the result been moved out of the slot instead of copied, the kept handle would no longer
  // read {"Answer":1}.
  EXPECT_EQ(processor.kept.ToString(), R"({"Answer":1})");
  EXPECT_EQ(request.ToString(), R"({"NeedResponse":true,"Parameter":7,"ReqType":"Event"})");
}

// Draws 0, 1, 2, ... so that each GenSequence text shows which draw it came from.
class CountingRandom {
 public:
  CountingRandom() {
    // The installed function captures this, so the object must stay in place for as long as the
    // source is set.
    Package::SetRandomSourceForTesting([this](std::uint32_t* value) {
      *value = next_++;
      // True reports a successful draw; the next test returns false to play a failing source.
      return true;
    });
  }
  // Removes the function before next_ goes away; a later draw would otherwise write through a
  // dangling pointer.
  ~CountingRandom() { Package::SetRandomSourceForTesting({}); }

 private:
  std::uint32_t next_ = 0;
};

// A failed draw still gives usable texts: Sequence and SessionId both end in 100001, the same
// ending that a draw of 0 gives in the next test.
TEST(ProcessingFunTest, RegistrationWithoutSenderUsesThePluginName) {
  Package::SetRandomSourceForTesting([](std::uint32_t*) { return false; });
  RecordingProcessor processor(kName);
  LogCapture log;
  // With a null sender the plugin name becomes the Sender and the prefix of SessionId.
  const std::string frame = processor.CreateRegisterPkg(nullptr);
  // Put back straight after the call, so that tests run later in this process do not inherit the
  // failing source.
  Package::SetRandomSourceForTesting({});

  const std::string json = R"({"MsgType":"Request","Receiver":"Platform","ReqType":"RegTrace",)"
                           R"("Sender":"Business_PageGate","Sequence":"SEQ100001",)"
                           R"("SessionId":"Business_PageGate100001","Timeout":5})";
  // The length counts the JSON text only, without the two line feeds: these 166 characters give a
  // frame that begins with "\n166\n".
  EXPECT_EQ(frame, "\n" + std::to_string(json.size()) + "\n" + json);
  // The trace holds the JSON without its frame.
  EXPECT_EQ(log.TraceEnds("Tavrin::Processor::CreateRegisterPkg"), std::vector<std::string>{json});
}

// Draw n ends its text in 100001 + n. Sequence takes draw 0 and gets SEQ100001, SessionId takes
// draw 1 and gets 100002; drawing them the other way round would swap the endings.
TEST(ProcessingFunTest, RegistrationWithSenderDrawsSequenceThenSession) {
  CountingRandom random;
  RecordingProcessor processor(kName);
  // Unframe returns "" for a malformed frame or a wrong length, so the comparison below checks the
  // framing too.
  const std::string json = Unframe(processor.CreateRegisterPkg("Business_Canvas"));
  EXPECT_EQ(json, R"({"MsgType":"Request","Receiver":"Platform","ReqType":"RegTrace",)"
                  R"("Sender":"Business_Canvas","Sequence":"SEQ100001",)"
                  R"("SessionId":"Business_Canvas100002","Timeout":5})");
  // Every call draws afresh.
  EXPECT_NE(Unframe(processor.CreateRegisterPkg(nullptr)), json);
}

}  // namespace
}  // namespace Tavrin::test
