// The Processor's two threads driven through a channel without sockets: receiver filter,
// message sorting, request dispatch and answers, the session table and its time-out sweep,
// start and stop.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/Processor.h"
#include "framework/Session.h"
#include "framework/TavrinException.h"
#include "framework/message/Package.h"
#include "platform/Clock.h"
#include "platform/Event.h"
#include "tests/framework/ProcessorFakes.h"
#include "tests/support/TestSupport.h"

namespace Tavrin::test {
namespace {

// Runs a Processor with its real receive and dispatch threads on a FakeChannel: the test thread
// pushes JSON messages, the receive thread filters and sorts them, requests go on to the dispatch
// thread, and the answers come back as the channel's recorded frames. Responses and time-outs are
// matched against the session table, which the tests fill through PushRequest. As the work happens
// on other threads, the tests first wait for sent frames, a drained channel or a log line and then
// check. What the entries do is set before the start, apart from the atomic throw_other.
constexpr char kName[] = "Business_PageGate";
constexpr char kTransfer[] = "Tavrin::Processor::TransferThread";
constexpr char kProcessing[] = "Tavrin::Processor::ProcessingThread";

// An Event request to this plugin that asks for an answer.
std::string AskingEvent(const std::string& sequence) {
  // The sequence goes into the JSON unescaped, so it must not contain quotes or backslashes. The
  // message has no Parameter.
  return R"({"MsgType":"Request","ReqType":"Event","NeedResponse":true,"Receiver":")" +
         std::string(kName) + R"(","Sender":"Business_Canvas","Sequence":")" + sequence + "\"}";
}

Json::Value Parse(const std::string& json) { return MakePackage(json).Root(); }

// Counts how often the function was entered, which for a thread function is the number of threads
// that ran it.
int TraceBegins(const LogCapture& log, const std::string& function) {
  int n = 0;
  for (const LogEntry& e : log.Entries()) {
    if (e.trace && !e.trace_end && e.function == function) ++n;
  }
  return n;
}

// Members are destroyed in reverse order, so processor_ goes first and its destructor stops the
// threads while the channel and the log capture still exist. Keep processor_ last.
class ProcessorTest : public ::testing::Test {
 protected:
  // Called by each test itself, because results, exceptions and sessions often have to be in place
  // before the threads run.
  void Start() { processor_.StartProcessor(channel_); }

  LogCapture log_;
  std::shared_ptr<FakeChannel> channel_ = std::make_shared<FakeChannel>();
  RecordingProcessor processor_{kName};
};

// The receiver must equal the plugin name exactly, including case, or be "All". An absent Receiver
// counts as empty, so it is refused by a named plugin but matches a plugin whose own name is
// empty.
TEST(ProcessorFilterTest, AcceptsOnlyItsOwnNameOrAll) {
  struct Case {
    const char* plugin_name;
    // Carries its own trailing comma, so that the message built below is valid JSON with the
    // member and without it.
    const char* receiver_member;  // the "Receiver" member, "" for none
    bool accepted;
  };
  const Case cases[] = {
      {kName, R"("Receiver":"Business_PageGate",)", true},
      {kName, R"("Receiver":"All",)", true},
      {"", R"("Receiver":"All",)", true},
      {kName, R"("Receiver":"",)", false},
      {kName, "", false},
      {kName, R"("Receiver":"business_pagegate",)", false},
      {kName, R"("Receiver":"Business_Canvas",)", false},
      {"", R"("Receiver":"",)", true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.plugin_name) + " / " + c.receiver_member);
    // A capture for each case keeps the warning count at one; several cases share the same plugin
    // name and therefore the same warning text.
    LogCapture log;
    auto channel = std::make_shared<FakeChannel>();
    RecordingProcessor processor(c.plugin_name);
    processor.StartProcessor(channel);
    channel->Push(std::string("{") + c.receiver_member +
                  R"("MsgType":"Request","ReqType":"Event","NeedResponse":true,"Sequence":"S"})");
    if (c.accepted) {
      ASSERT_TRUE(channel->WaitForSent(1));
      EXPECT_EQ(Parse(channel->Sent()[0])["Result"], "Success");
    } else {
      // Drained means the receive thread has come back for another message, so the filter has
      // already decided on this one.
      ASSERT_TRUE(channel->WaitDrained());
      // Stopped before the checks, so that a request let through by mistake cannot be recorded
      // after they have run.
      processor.StopProcessor();
      EXPECT_TRUE(processor.Calls().empty());
      EXPECT_TRUE(channel->Sent().empty());
      const std::string warn = "Request receiver is not equal to [" + std::string(c.plugin_name) +
                               "] or [All], ignore the package";
      EXPECT_EQ(log.Count(LogLevel::kWarn, warn), 1);
    }
  }
}

// Each message is addressed to "All" and so passes the receiver filter, which leaves MsgType to
// decide. Several carry "ReqType":"Event" and would reach OnEvent if they were taken for requests.
TEST_F(ProcessorTest, SortsMessagesByMsgType) {
  struct Case {
    const char* message;
    // Read only when line is not empty; the level in the last two rows has no effect.
    LogLevel level;
    const char* line;  // "" for no line at all
  };
  // The type is compared with case, so "request" is unknown, and an absent MsgType is reported
  // just like an empty one. "{}" and "null" count as nothing received and leave no line.
  const Case cases[] = {
      {R"({"Receiver":"All","MsgType":"Response","Sequence":"SEQ404"})", LogLevel::kError,
       "The response package session was not found."},
      {R"({"Receiver":"All","MsgType":"Notice","ReqType":"Event"})", LogLevel::kWarn,
       "unknown package type [Notice]"},
      {R"({"Receiver":"All","MsgType":"request","ReqType":"Event"})", LogLevel::kWarn,
       "unknown package type [request]"},
      {R"({"Receiver":"All","MsgType":"","ReqType":"Event"})", LogLevel::kWarn,
       "unknown package type []"},
      {R"({"Receiver":"All","ReqType":"Event"})", LogLevel::kWarn, "unknown package type []"},
      {"{}", LogLevel::kError, ""},
      {"null", LogLevel::kError, ""},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The lines are counted for each message, so those of the previous one have to go first.
    log_.Clear();
    channel_->Push(c.message);
    ASSERT_TRUE(channel_->WaitDrained());
    int lines = 0;
    // Trace lines are left out, since the threads write them whatever the message is.
    for (const LogEntry& e : log_.Entries()) lines += e.trace ? 0 : 1;
    if (std::string(c.line).empty()) {
      EXPECT_EQ(lines, 0);
    } else {
      // One line in all and one match together mean that nothing else was logged.
      EXPECT_EQ(lines, 1);
      EXPECT_EQ(log_.Count(c.level, c.line), 1);
    }
  }
  // None of them reached the dispatch thread: the next request is the first one answered.
  channel_->Push(AskingEvent("SEQ1"));
  ASSERT_TRUE(channel_->WaitForSent(1));
  EXPECT_EQ(processor_.Calls().size(), 1u);
}

TEST_F(ProcessorTest, AnswersRequestsInArrivalOrder) {
  // Set before Start because the dispatch thread reads result without a lock.
  processor_.result["Done"] = true;
  Start();
  channel_->Push(AskingEvent("SEQ1"));
  channel_->Push(R"({"MsgType":"Request","ReqType":"Query","NeedResponse":true,)"
                 R"("Receiver":"All","Sender":"Business_Canvas","Sequence":"SEQ2"})");
  channel_->Push(R"({"MsgType":"Request","ReqType":"Event","NeedResponse":true,)"
                 R"("Receiver":"All","Sender":"","Sequence":"SEQ3"})");
  ASSERT_TRUE(channel_->WaitForSent(3));
  const std::vector<std::string> sent = channel_->Sent();
  // An answer swaps the two addresses. The request's Sender becomes the Receiver, or "All" if it
  // was empty (SEQ3), and the request's Receiver becomes the Sender as it stood, so SEQ2, sent to
  // "All", is answered from "All" and not from the plugin name.
  EXPECT_EQ(sent[0], Compact(R"({"MsgType":"Response","ReqType":"Event","NeedResponse":true,)"
                             R"("Receiver":"Business_Canvas","Sender":"Business_PageGate",)"
                             R"("Sequence":"SEQ1","Result":"Success","Parameter":{"Done":true}})"));
  EXPECT_EQ(sent[1], Compact(R"({"MsgType":"Response","ReqType":"Query","NeedResponse":true,)"
                             R"("Receiver":"Business_Canvas","Sender":"All",)"
                             R"("Sequence":"SEQ2","Result":"Success","Parameter":{"Done":true}})"));
  EXPECT_EQ(sent[2], Compact(R"({"MsgType":"Response","ReqType":"Event","NeedResponse":true,)"
                             R"("Receiver":"All","Sender":"All",)"
                             R"("Sequence":"SEQ3","Result":"Success","Parameter":{"Done":true}})"));
  EXPECT_EQ(log_.Count(LogLevel::kInfo, "Request: " + Compact(AskingEvent("SEQ1"))), 1);
  EXPECT_EQ(log_.Count(LogLevel::kInfo, "Response: " + sent[0]), 1);
}

// The request's log line is its compact JSON as it stands then, whatever form it arrived in:
// with the members the dispatch read added as null.
TEST_F(ProcessorTest, LogsEachRequestAsItsCompactJson) {
  struct Case {
    std::string request;
    std::string line;  // after "Request: "
  };
  const std::string compact = R"({"MsgType":"Request","NeedResponse":true,"Receiver":"All",)"
                              R"("ReqType":"Event","Sender":"Business_Canvas","Sequence":"S1"})";
  // The rows vary the form of one request: already compact, members out of order (S2), a space
  // after a colon (S3), no Sender (S4), an escaped letter (S5), the same letter as raw UTF-8
  // bytes, logged as an escape (S7), and a nested object whose members get sorted and whose -0
  // becomes 0 (S6).
  const Case cases[] = {
      {compact, compact},
      {R"({"Sequence":"S2","MsgType":"Request","NeedResponse":true,"Receiver":"All",)"
       R"("ReqType":"Event","Sender":"Business_Canvas"})",
       R"({"MsgType":"Request","NeedResponse":true,"Receiver":"All","ReqType":"Event",)"
       R"("Sender":"Business_Canvas","Sequence":"S2"})"},
      {R"({"MsgType": "Request", "NeedResponse":true,"Receiver":"All","ReqType":"Event",)"
       R"("Sender":"Business_Canvas","Sequence":"S3"})",
       R"({"MsgType":"Request","NeedResponse":true,"Receiver":"All","ReqType":"Event",)"
       R"("Sender":"Business_Canvas","Sequence":"S3"})"},
      {R"({"MsgType":"Request","NeedResponse":true,"Receiver":"All","ReqType":"Event",)"
       R"("Sequence":"S4"})",
       R"({"MsgType":"Request","NeedResponse":true,"Receiver":"All","ReqType":"Event",)"
       R"("Sender":null,"Sequence":"S4"})"},
      {R"({"MsgType":"Request","NeedResponse":true,"Receiver":"All","ReqType":"Event",)"
       R"("Sender":"Caf\u00e9","Sequence":"S5"})",
       R"({"MsgType":"Request","NeedResponse":true,"Receiver":"All","ReqType":"Event",)"
       R"("Sender":"Caf\u00e9","Sequence":"S5"})"},
      {"{\"MsgType\":\"Request\",\"NeedResponse\":true,\"Receiver\":\"All\",\"ReqType\":"
       "\"Event\",\"Sender\":\"Caf\xc3\xa9\",\"Sequence\":\"S7\"}",
       R"({"MsgType":"Request","NeedResponse":true,"Receiver":"All","ReqType":"Event",)"
       R"("Sender":"Caf\u00e9","Sequence":"S7"})"},
      {R"({"MsgType":"Request","NeedResponse":true,"Parameter":{"b":1,"a":-0},"Receiver":"All",)"
       R"("ReqType":"Event","Sender":"Business_Canvas","Sequence":"S6"})",
       R"({"MsgType":"Request","NeedResponse":true,"Parameter":{"a":0,"b":1},"Receiver":"All",)"
       R"("ReqType":"Event","Sender":"Business_Canvas","Sequence":"S6"})"},
  };
  Start();
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    channel_->Push(c.request);
    // Once the answer is out, dispatch has been through this request, so the log can be read
    // without polling.
    ASSERT_TRUE(channel_->WaitForSent(++sent));
    // Each row has its own Sequence. Without that, S1, S2 and S3 would give the same line and the
    // count would not be 1.
    EXPECT_EQ(log_.Count(LogLevel::kInfo, "Request: " + c.line), 1);
  }
}

// A success answers with the entry's result as "Parameter"; a failure keeps the request's.
TEST_F(ProcessorTest, AnswersCarryTheResultOnSuccessAndTheRequestParameterOnFailure) {
  processor_.result["Done"] = true;
  Start();
  // Leaves the object open; each case adds its remaining members and the closing brace.
  const std::string head = R"({"MsgType":"Request","NeedResponse":true,"Receiver":"All",)"
                           R"("Sender":"Business_Canvas",)";
  // Sender is "All" because that is where the requests were addressed.
  const std::string answer = R"({"MsgType":"Response","NeedResponse":true,"Receiver":)"
                             R"("Business_Canvas","Sender":"All",)";
  struct Case {
    std::string request;
    std::string answer;
  };
  // The first row has a member named Params next to Parameter, to show that only the member of
  // exactly that name is replaced. The second has no Parameter at all and gains one from the
  // result.
  const Case cases[] = {
      {head + R"("ReqType":"Event","Parameter":{"Keep":1},"Params":2})",
       answer + R"("ReqType":"Event","Parameter":{"Done":true},"Params":2,"Result":"Success"})"},
      {head + R"("ReqType":"Query"})",
       answer + R"("ReqType":"Query","Parameter":{"Done":true},"Result":"Success"})"},
      {head + R"("ReqType":"Other","Parameter":{"Keep":[1,{"a":"b"}]}})",
       answer + R"("ReqType":"Other","Parameter":{"Keep":[1,{"a":"b"}]},"Result":"Failure",)"
                R"("ErrCode":"999","ErrMsg":"Request type error."})"},
      {head + R"("ReqType":"Ability","Parameter":{"Actions":{"CanvasApp":{}}}})",
       answer + R"("ReqType":"Ability","Parameter":{"Actions":{"CanvasApp":{}}},)"
                R"("Result":"Failure","ErrCode":"999",)"
                R"("ErrMsg":"Action [Business_PageGate] is not defined"})"},
      {head + R"("ReqType":"Other"})",
       answer + R"("ReqType":"Other","Result":"Failure","ErrCode":"999",)"
                R"("ErrMsg":"Request type error."})"},
      // The dispatch reads the absent "Parameter"; the failure must not carry a null one.
      {head + R"("ReqType":"Ability"})",
       answer + R"("ReqType":"Ability","Result":"Failure","ErrCode":"999",)"
                R"("ErrMsg":"Action [Business_PageGate] is not defined"})"},
  };
  // Each request as written (members out of order: the answer is written from a clone) and
  // compact (the answer is written over the request's text).
  std::size_t count = 0;
  for (const Case& c : cases) {
    for (const std::string& request : {c.request, Compact(c.request)}) {
      SCOPED_TRACE(request);
      channel_->Push(request);
      // The count runs on through both loops because the channel keeps each frame it has recorded.
      ASSERT_TRUE(channel_->WaitForSent(++count));
      // The last frame belongs to this request, since the next one is pushed only after this
      // answer was seen.
      EXPECT_EQ(channel_->Sent().back(), Compact(c.answer));
    }
  }
}

// A result the plain writer leaves to JsonCpp (it holds a comment) is answered alike whether
// the request arrived compact or not.
TEST_F(ProcessorTest, AResultWithACommentIsAnsweredAlikeFromEitherForm) {
  processor_.result["Done"] = true;
  // JsonCpp takes only comment texts that begin with a slash.
  processor_.result.setComment(std::string("// done"), Json::commentBefore);
  Start();
  // Sender comes first, so this text is not compact. There is no Sequence, which lets the two
  // answers be compared as whole texts.
  const std::string request = R"({"Sender":"Business_Canvas","MsgType":"Request",)"
                              R"("NeedResponse":true,"Receiver":"All","ReqType":"Event",)"
                              R"("Parameter":{"Keep":1}})";
  channel_->Push(request);
  channel_->Push(Compact(request));
  ASSERT_TRUE(channel_->WaitForSent(2));
  const std::vector<std::string> sent = channel_->Sent();
  // Shows that the comment really reached the answer; without it the comparison below would pass
  // without testing this path.
  EXPECT_NE(sent[0].find("// done"), std::string::npos);
  EXPECT_EQ(sent[1], sent[0]);
}

// What an entry writes into its parameter stays its own: the failure answer carries the
// request's "Parameter" as it came.
TEST_F(ProcessorTest, AnEntryWritingItsParameterLeavesTheRequestAsItCame) {
  // Makes the entry read an absent member and set "Keep" to "written" on a Parameter copied from
  // its own, before it throws.
  processor_.write_parameter = true;
  processor_.throw_message = "handler broke";
  Start();
  channel_->Push(R"({"MsgType":"Request","NeedResponse":true,"Receiver":"All",)"
                 R"("Sender":"Business_Canvas","ReqType":"Event","Parameter":{"Keep":1}})");
  ASSERT_TRUE(channel_->WaitForSent(1));
  // The failure answer carries Parameter over from the request, so a write that reached the
  // request would appear here as "Keep":"written" or an added "Absent".
  EXPECT_EQ(channel_->Sent().back(),
            Compact(R"({"MsgType":"Response","NeedResponse":true,"Receiver":"Business_Canvas",)"
                    R"("Sender":"All","ReqType":"Event","Parameter":{"Keep":1},)"
                    R"("Result":"Failure","ErrCode":"999","ErrMsg":"handler broke"})"));
  ASSERT_EQ(processor_.Calls().size(), 1u);
  // Recorded before the entry writes, so this is the parameter as dispatch handed it over.
  EXPECT_EQ(processor_.Calls()[0].parameter, R"({"Keep":1})");
}

// A request that arrives while the previous one is handled is taken without waiting; the
// signal its arrival left must not wake the next wait to an empty queue (a Warn line and a
// pause after every such request).
TEST(ProcessorBusyTest, RequestQueuedWhileBusyCostsNoEmptyWakeUp) {
  // Holds the dispatch thread inside its first event until the test releases it, which gives the
  // test a moment when that thread is known to be busy.
  class GatedProcessor : public Processor {
   public:
    GatedProcessor() { PluginName = kName; }
    // The threads must end here, before the two events and the counter are destroyed, because
    // OnEvent uses them.
    ~GatedProcessor() override { StopProcessor(); }
    void OnEvent(const Package&, const Parameter&, Parameter*) override {
      // Only the first call blocks: calls_++ yields 0 for SEQ1 and a higher number for SEQ2 and
      // SEQ3, which return at once.
      if (calls_++ != 0) return;
      entered.Set();
      (void)release.Wait(static_cast<std::uint32_t>(Scaled(5000).count()));
    }
    plat::Event entered;
    plat::Event release;

   private:
    std::atomic<int> calls_{0};
  };
  LogCapture log;
  auto channel = std::make_shared<FakeChannel>();
  GatedProcessor processor;
  processor.StartProcessor(channel);
  channel->Push(AskingEvent("SEQ1"));
  // From here on SEQ1 is inside OnEvent, so SEQ2 is bound to arrive while the thread is busy.
  ASSERT_EQ(processor.entered.Wait(static_cast<std::uint32_t>(Scaled(5000).count())),
            plat::WaitResult::kSignaled);
  channel->Push(AskingEvent("SEQ2"));
  ASSERT_TRUE(channel->WaitDrained());  // SEQ2 is queued while SEQ1 is being handled
  processor.release.Set();
  ASSERT_TRUE(channel->WaitForSent(2));
  channel->Push(AskingEvent("SEQ3"));  // the thread has been through its wait since
  ASSERT_TRUE(channel->WaitForSent(3));
  // A signal left over from SEQ2 would have woken the thread to an empty queue before SEQ3 and
  // left this warning.
  EXPECT_EQ(log.Count(LogLevel::kWarn, "No request information in the request queue"), 0);
}

TEST_F(ProcessorTest, AnswersOnlyWhenNeedResponseIsTrue) {
  // Only the JSON value true asks for an answer; the text "yes" does not. A query gets a result
  // slot all the same, and the ability and the unknown type end in failures, yet none of them is
  // sent.
  const char* silent[] = {
      R"({"MsgType":"Request","ReqType":"Event","Receiver":"All","Sequence":"A1"})",
      R"({"MsgType":"Request","ReqType":"Event","NeedResponse":false,"Receiver":"All"})",
      R"({"MsgType":"Request","ReqType":"Query","Receiver":"All","Sequence":"A3"})",
      R"({"MsgType":"Request","ReqType":"Ability","Receiver":"All","Sequence":"A4"})",
      R"({"MsgType":"Request","ReqType":"Other","Receiver":"All","Sequence":"A5"})",
      R"({"MsgType":"Request","ReqType":"Event","NeedResponse":"yes","Receiver":"All"})",
  };
  Start();
  for (const char* message : silent) channel_->Push(message);
  // Requests are handled in order, so when this one is answered the silent ones have all been
  // dealt with.
  channel_->Push(AskingEvent("LAST"));
  ASSERT_TRUE(channel_->WaitForSent(1));
  ASSERT_TRUE(processor_.WaitForCalls(5));
  // The ability names no action for this plugin and "Other" is no known type, so neither reaches
  // an entry.
  EXPECT_EQ(processor_.Calls().size(), 5u);  // three events, the query, the last event
  const std::vector<std::string> sent = channel_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Parse(sent[0])["Sequence"], "LAST");
}

TEST_F(ProcessorTest, ThreadsSurviveExceptions) {
  Start();
  // The step runs inside Recv on the receive thread, so the exception comes out of the channel
  // call as a failed read would.
  channel_->PushStep([]() -> Package { throw TavrinException("receive broke"); });
  // Returns true only if the receive thread asked for another message after the exception, which
  // shows that it survived.
  ASSERT_TRUE(channel_->WaitDrained());
  EXPECT_EQ(log_.Count(LogLevel::kError, "ReceiverProc()| receive broke"), 1);

  // Makes the entry throw std::runtime_error, which ProcessingFun lets through; the dispatch
  // thread has to catch it.
  processor_.throw_other = true;
  channel_->Push(AskingEvent("SEQ1"));
  ASSERT_TRUE(
      WaitUntil([&] { return log_.Count(LogLevel::kError, "Catch unknown exception.") == 1; }));
  processor_.throw_other = false;  // the dispatch thread is past the entry now

  // Takes effect once: DoSend clears the text before it throws, so the answer to SEQ3 goes out
  // normally.
  channel_->FailNextSend("send broke");
  channel_->Push(AskingEvent("SEQ2"));
  ASSERT_TRUE(WaitUntil([&] {
    return log_.Count(LogLevel::kError, "Send response packet failed: send broke") == 1;
  }));

  channel_->Push(AskingEvent("SEQ3"));
  ASSERT_TRUE(channel_->WaitForSent(1));
  const std::vector<std::string> sent = channel_->Sent();
  // SEQ1 got no answer because its entry threw, and the frame for SEQ2 was never recorded, so SEQ3
  // is the only one.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Parse(sent[0])["Sequence"], "SEQ3");
}

TEST_F(ProcessorTest, RequestAfterStopIsNeitherQueuedNorAnswered) {
  Start();
  // The receive thread gets the request only once the stop flag is set.
  std::atomic<bool> receiving{false};
  // The step runs on the receive thread and outside the channel's lock, so blocking in it does not
  // stop the test from using the channel.
  channel_->PushStep([&] {
    receiving = true;
    WaitUntil([this] { return processor_.Stopping(); });
    return MakePackage(AskingEvent("LATE"));
  });
  // Without this wait the stop could come before the step was taken, and the late request would
  // never be received at all.
  ASSERT_TRUE(WaitUntil([&] { return receiving.load(); }));
  processor_.StopProcessor();
  EXPECT_TRUE(processor_.Calls().empty());
  EXPECT_TRUE(channel_->Sent().empty());
}

TEST_F(ProcessorTest, SecondStartAndSecondStopAreHarmless) {
  Start();
  // Must not create a second pair of threads; the trace counts below would then be 2.
  Start();
  channel_->Push(AskingEvent("SEQ1"));
  ASSERT_TRUE(channel_->WaitForSent(1));
  processor_.StopProcessor();
  processor_.StopProcessor();
  EXPECT_EQ(TraceBegins(log_, kTransfer), 1);
  EXPECT_EQ(TraceBegins(log_, kProcessing), 1);
  // Each call leaves its trace end, including the second one, which finds the Processor already
  // stopped.
  EXPECT_EQ(log_.TraceEnds("Tavrin::Processor::StopProcessor").size(), 2u);
  // A Processor runs once: threads started again leave at once and answer nothing.
  Start();
  channel_->Push(AskingEvent("SEQ2"));
  processor_.StopProcessor();
  // Still only the answer to SEQ1; SEQ2 was pushed after the restart and got none.
  EXPECT_EQ(channel_->Sent().size(), 1u);
}

// ---- Session table -------------------------------------------------------------------------

std::shared_ptr<Session> MakeEvent(unsigned timeout, ResponseCallback callback = {}) {
  // Builds an event session that asks for an answer and has the given time-out in seconds. The
  // callback may be empty, for tests that wait on the session or only look at the table.
  Parameter parameter(Parse(R"({"Action":"Ping"})"));
  auto event = std::make_shared<Event>(kName, parameter, std::move(callback));
  event->SetReceiver("CanvasApp");
  event->SetNeedResponse(true);
  event->SetTimeout(timeout);
  return event;
}

// The threads are not started, so no sweep can remove a session between the steps.
TEST_F(ProcessorTest, TableHoldsOneSession) {
  std::shared_ptr<Session> first = MakeEvent(5);
  // Removing from an empty table is allowed and does not disturb the push that follows.
  processor_.PopupLastRequest();
  EXPECT_TRUE(processor_.PushRequest(first));
  log_.Clear();
  EXPECT_FALSE(processor_.PushRequest(MakeEvent(5)));
  EXPECT_EQ(log_.Count(LogLevel::kInfo, "Request vector is full [1]."), 1);
  EXPECT_EQ(log_.TraceEnds("Tavrin::Processor::PushRequest"), std::vector<std::string>{"False"});
  processor_.PopupLastRequest();
  // The table has given up its reference, which leaves only the local one.
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_TRUE(processor_.PushRequest(MakeEvent(5)));
}

TEST_F(ProcessorTest, MatchingResponseWakesTheWaitingCaller) {
  std::shared_ptr<Session> event = MakeEvent(5);
  // The response is matched to its session by this text, so it is read before the session is
  // handed over.
  const std::string sequence = event->GetSequence();
  // Entered before the threads start, so the session is in the table when the response arrives.
  ASSERT_TRUE(processor_.PushRequest(event));
  Start();
  std::atomic<bool> woken{false};
  // Wait blocks its caller, so it gets a thread of its own while the test thread pushes the
  // response.
  std::thread caller([&] { woken = event->Wait(); });
  channel_->Push(R"({"MsgType":"Response","Receiver":"Business_PageGate","Result":"Success",)"
                 R"("Sequence":")" +
                 sequence + R"(","Parameter":{"Pong":1}})");
  // Joined before the checks, so that Wait has returned and the response is complete.
  caller.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(event->GetResponse().GetResult(), "Success");
  // The session left the table with its answer.
  EXPECT_TRUE(processor_.PushRequest(MakeEvent(5)));
}

TEST_F(ProcessorTest, SweepAnswersAWaitingCallerOnlyPastItsTimeout) {
  std::shared_ptr<Session> event = MakeEvent(1);
  ASSERT_TRUE(processor_.PushRequest(event));
  Start();
  // Wait also returns true for the answer made by the sweep; the error code tells it from a real
  // one. The idle channel returns an empty message about every 20 ms, so the sweep comes round
  // soon after the time-out has passed.
  ASSERT_TRUE(event->Wait());
  // The comparison is strict: a session of 1 s must be older than 1000 ms before it is answered.
  EXPECT_GT(plat::TickCount64() - event->CreateTick(), 1000u);
  EXPECT_EQ(event->GetResponse().GetErrCode(), "998");
}

TEST_F(ProcessorTest, LongTimeoutsDoNotExpireEarly) {
  Start();
  // 3,000,000 s is more milliseconds than a signed 32-bit integer holds; the largest unsigned
  // time-out reads back as a negative signed one.
  for (unsigned timeout : {3000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(timeout);
    std::shared_ptr<Session> event = MakeEvent(timeout);
    ASSERT_TRUE(processor_.PushRequest(event));
    channel_->Push("{}");  // an empty message makes the receive thread sweep
    ASSERT_TRUE(channel_->WaitDrained());
    // The table holds one session, so a refused push proves that the long one was not swept.
    EXPECT_FALSE(processor_.PushRequest(MakeEvent(5)));  // still in the table
    // No time-out answer was written into the session either.
    EXPECT_TRUE(event->GetResponse().Root().isNull());
    // Makes room for the session of the next round.
    processor_.PopupLastRequest();
  }
}

TEST_F(ProcessorTest, SweepAnswerIsTheRequestTurnedBack) {
  struct Case {
    const char* sender;
    const char* expected_receiver;
  };
  // An answer goes back to the request's Sender, and an empty Sender turns into "All", as it does
  // for answered requests.
  const Case cases[] = {{kName, kName}, {"", "All"}};
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    // The callback runs on the receive thread while the test thread polls the answer.
    std::mutex mutex;
    std::string answer;  // guarded by mutex
    std::shared_ptr<Session> event = MakeEvent(0, [&](const Package& response, const Parameter&) {
      std::lock_guard<std::mutex> lock(mutex);
      answer = response.ToString();
    });
    event->SetSender(c.sender);
    event->SetTimeout(0);
    // Copied before the session enters the table, because from then on the sweep may handle it at
    // any moment.
    Json::Value expected = event->Request().Clone().Root();
    ASSERT_TRUE(processor_.PushRequest(event));
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return !answer.empty();
    }));
    const Json::Value got = Parse(answer);
    EXPECT_EQ(got["Receiver"], c.expected_receiver);
    // MakeEvent set the receiver to "CanvasApp"; the session holds it with the "Business_" prefix,
    // and the turned-back answer shows that form.
    EXPECT_EQ(got["Sender"], "Business_CanvasApp");
    EXPECT_EQ(got["MsgType"], "Response");
    EXPECT_EQ(got["Result"], "Failure");
    EXPECT_EQ(got["ErrCode"], "998");
    EXPECT_EQ(got["ErrMsg"], "Response timeout.");
    // Every other member is the request's own.
    for (const char* key : {"Receiver", "Sender", "MsgType", "Result", "ErrCode", "ErrMsg"}) {
      // Takes out the six members checked above, as far as the request had them; the answer must
      // have all six, hence the + 6 below.
      expected.removeMember(key);
    }
    EXPECT_EQ(got.size(), expected.size() + 6);
    for (const std::string& key : expected.getMemberNames()) {
      // Compared as text because JsonCpp's == also compares the number type: a signed and an
      // unsigned 0 differ, though both are written as 0.
      EXPECT_EQ(got[key].toStyledString(), expected[key].toStyledString()) << key;
    }
  }
}

TEST_F(ProcessorTest, SweepCallbackMayEnterANewSession) {
  // Stays -1 until the callback has run, then becomes 1 if the push was accepted or 0 if it was
  // refused.
  std::atomic<int> pushed{-1};
  std::shared_ptr<Session> first = MakeEvent(0, [&](const Package&, const Parameter&) {
    // Can succeed only if the expired session left the one-place table before its callback was
    // called.
    pushed = processor_.PushRequest(MakeEvent(5)) ? 1 : 0;
  });
  ASSERT_TRUE(processor_.PushRequest(first));
  Start();
  ASSERT_TRUE(WaitUntil([&] { return pushed != -1; }));
  EXPECT_EQ(pushed, 1);
}

TEST_F(ProcessorTest, CallbackExceptionsAreContained) {
  // The time-out of 0 lets the sweep answer it almost at once, so this callback is reached through
  // the sweep and the next one through a received response.
  std::shared_ptr<Session> throwing = MakeEvent(
      0, [](const Package&, const Parameter&) { throw TavrinException("callback broke"); });
  ASSERT_TRUE(processor_.PushRequest(throwing));
  Start();
  ASSERT_TRUE(WaitUntil([&] {
    return log_.Count(LogLevel::kError, "Process response failed: callback broke") == 1;
  }));

  // A session that keeps the default time-out (5 s) without blocking: its answer goes to the
  // callback.
  auto other = std::make_shared<Event>(kName, Parameter(), [](const Package&, const Parameter&) {
    // Unlike such an exception from a request entry, which is logged as unknown, this one is
    // logged with its own text.
    throw std::runtime_error("callback failed differently");
  });
  const std::string sequence = other->GetSequence();
  // Also shows that the first session left the table although its callback threw.
  ASSERT_TRUE(processor_.PushRequest(other));
  // The Sequence alone picks the session; "All" merely gets the message past the receiver filter.
  channel_->Push(R"({"MsgType":"Response","Receiver":"All","Sequence":")" + sequence + "\"}");
  ASSERT_TRUE(WaitUntil([&] {
    return log_.Count(LogLevel::kError, "Process response failed: callback failed differently") ==
           1;
  }));
  // The receive thread lives on.
  channel_->Push(AskingEvent("SEQ1"));
  EXPECT_TRUE(channel_->WaitForSent(1));
}

}  // namespace
}  // namespace Tavrin::test
