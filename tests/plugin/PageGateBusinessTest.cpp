// The module as a host sees it: loaded at run time, started against a stand-in router, fed
// web commands as the router delivers them, stopped, restarted and unloaded.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/plugin/ModuleTestSupport.h"
#include "tests/support/FakeRouter.h"
#include "tests/support/TestSupport.h"

namespace Tavrin::test {
namespace {

// The name most tests start the plugin under; it is the receiver of the events they send and the
// expected sender of what comes back.
constexpr char kName[] = "Business_PageGate";

// Counts the entries into `function`, matched by its exact name. Trace ends are left out, so one
// complete call counts as 1, not 2.
int TraceBegins(const LogCapture& log, const std::string& function) {
  int count = 0;
  for (const LogEntry& entry : log.Entries()) {
    if (entry.trace && !entry.trace_end && entry.function == function) ++count;
  }
  return count;
}

// Wraps a page's message the way it sits inside an event: the parsed text becomes the inner
// "Parameter" beside "Action", and the whole becomes the "Parameter" of the event that
// RequestEvent builds.
Json::Value WebMessage(const std::string& json) {
  Json::Value parameter;
  parameter["Action"] = "OnWebSocketReceive";
  parameter["Parameter"] = ParseJson(json);
  return parameter;
}

// Gives each test its own log capture, router and loaded module. Members are destroyed in reverse
// order, so the module goes first, while the router and the log capture that its clean-up may
// still reach exist.
class PageGateBusinessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module_.Loaded()) << module_.Error();
    ASSERT_TRUE(router_.Start());
  }
  void TearDown() override {
    // A test that has unloaded module_ leaves its stop pointer null, so the call must be skipped
    // then.
    if (module_.Loaded()) module_.StopPlugin();
  }

  // Starts the plugin `name` and checks its route registration on `connection`.
  void StartAndRegister(const std::string& name, int connection) {
    // A failed ASSERT leaves only this helper, not the test, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(0, module_.StartPlugin(name, router_.Address()));
    // Connections are numbered from 0, so connection 1 exists once two have been made.
    ASSERT_TRUE(router_.WaitConnections(connection + 1));
    // The registration takes payload 0 of its connection; whatever a test provokes there starts at
    // index 1.
    const Json::Value registration = Message(connection, 0);
    EXPECT_EQ("RegTrace", registration["ReqType"].asString());
    EXPECT_EQ(name, registration["Sender"].asString());
  }

  // The payload `index` of `connection` as JSON, waiting for it.
  Json::Value Message(int connection, std::size_t index) {
    // ASSERT cannot be used in a function that returns a value, so a timeout is recorded here and
    // the size check below keeps the index in range.
    EXPECT_TRUE(router_.WaitPayloads(connection, index + 1)) << "payload " << index;
    const std::vector<std::string> payloads = router_.Payloads(connection);
    if (payloads.size() <= index) return Json::Value();
    return ParseJson(payloads[index]);
  }

  LogCapture log_;
  FakeRouter router_;
  LoadedModule module_;
};

// What every message of a web command carries: exactly these members, sent by the plugin in
// the session of the web page's event, asking for no answer.
void ExpectOutgoing(const Json::Value& message, const std::string& receiver,
                    const std::string& req_type, const std::string& session_id,
                    const Json::Value& parameter) {
  // getMemberNames() returns the names in sorted order, so this list must stay alphabetical; a
  // missing or an additional member fails the comparison.
  const std::vector<std::string> members = {"MsgType",  "NeedResponse", "Parameter",
                                            "Receiver", "ReqType",      "Sender",
                                            "Sequence", "SessionId",    "Timeout"};
  EXPECT_EQ(members, message.getMemberNames());
  EXPECT_EQ(Json::Value("Request"), message["MsgType"]);
  EXPECT_EQ(Json::Value(req_type), message["ReqType"]);
  EXPECT_EQ(Json::Value(receiver), message["Receiver"]);
  EXPECT_EQ(Json::Value(kName), message["Sender"]);
  EXPECT_EQ(Json::Value(session_id), message["SessionId"]);
  EXPECT_EQ(Json::Value(false), message["NeedResponse"]);
  // Checked apart from the value because asUInt() turns a JSON null into 0 as well.
  EXPECT_TRUE(message["Timeout"].isIntegral());
  EXPECT_EQ(0u, message["Timeout"].asUInt());
  // regex_match must cover the whole text, so exactly six digits have to follow "SEQ".
  EXPECT_TRUE(std::regex_match(message["Sequence"].asString(), std::regex("SEQ[0-9]{6}")));
  EXPECT_EQ(parameter, message["Parameter"]) << message["Parameter"].toStyledString();
}

// One row of the table below. Both JSON texts are parsed before use, so their spacing and member
// order do not matter.
struct WebCase {
  const char* what;
  const char* message;  // the web page's message, JSON
  const char* receiver;
  const char* req_type;
  const char* parameter;  // the parameter the router receives, JSON
};

// Each row must lead to exactly one outgoing message. An integer openUrl of 42 arrives as the text
// "42", and a missing one as an empty text. A code that matches no command exactly, even if only
// its letter case differs, is forwarded whole under "GetWebsocketData", with "Func" null when the
// page sent none.
const WebCase kWebCases[] = {
    {"save e-mail ignores Param", R"({"Func":"WHITEBOARD_SCAN_SAVE_EMAIL","Param":{"x":1}})",
     "Business_CanvasApp", "Event", R"({"Action":"QrCodeSaveFile"})"},
    {"open file", R"({"Func":"WHITEBOARD_SCAN_OPEN_FILE","Param":{"openUrl":"http://h/l","y":2}})",
     "Business_CanvasApp", "Event",
     R"({"Action":"OpenFileList","Parameter":{"FileListUrl":"http://h/l"}})"},
    {"open file, integer address", R"({"Func":"WHITEBOARD_SCAN_OPEN_FILE","Param":{"openUrl":42}})",
     "Business_CanvasApp", "Event",
     R"({"Action":"OpenFileList","Parameter":{"FileListUrl":"42"}})"},
    {"open file without Param", R"({"Func":"WHITEBOARD_SCAN_OPEN_FILE"})", "Business_CanvasApp",
     "Event", R"({"Action":"OpenFileList","Parameter":{"FileListUrl":""}})"},
    {"open file without openUrl", R"({"Func":"WHITEBOARD_SCAN_OPEN_FILE","Param":{"u":"v"}})",
     "Business_CanvasApp", "Event", R"({"Action":"OpenFileList","Parameter":{"FileListUrl":""}})"},
    {"start share link", R"({"Func":"BROWSERAPP_START_SHARELINK","Param":{"url":"u","n":[1,2]}})",
     "Business_BrowserApp", "Event",
     R"({"Action":"StartShareLink","Parameter":{"url":"u","n":[1,2]}})"},
    {"start share link without Param", R"({"Func":"BROWSERAPP_START_SHARELINK"})",
     "Business_BrowserApp", "Event", R"({"Action":"StartShareLink","Parameter":null})"},
    {"stop share link, text Param", R"({"Func":"BROWSERAPP_STOP_SHARELINK","Param":"all"})",
     "Business_BrowserApp", "Event", R"({"Action":"StopShareLink","Parameter":"all"})"},
    {"send e-mail", R"({"Func":"BROWSERAPP_SENDEMAIL","Param":{"to":"a@b"}})",
     "Business_BrowserApp", "Event", R"({"Action":"SendEMail","Parameter":{"to":"a@b"}})"},
    {"save room", R"({"Func":"PLIMSA-SAVE-ROOM","Param":{"room":7}})", "Business_CasterApp",
     "Event", R"({"Action":"PlimsaEducationSaveRoom","Parameter":{"room":7}})"},
    {"delete room, array Param", R"({"Func":"PLIMSA-DELETE-ROOM","Param":[1,"r"]})",
     "Business_CasterApp", "Event",
     R"({"Action":"PlimsaEducationDeleteRoom","Parameter":[1,"r"]})"},
    {"update app replaces the page's Action",
     R"({"Func":"UPDATE-APP","Param":{"Action":"Mine","Version":"2.1"}})", "Platform", "Ability",
     R"({"Actions":{"Platform":{"Action":"UpdateApp","Version":"2.1"}}})"},
    {"update app without Param", R"({"Func":"UPDATE-APP"})", "Platform", "Ability",
     R"({"Actions":{"Platform":{"Action":"UpdateApp"}}})"},
    {"update app, number Param sent unchanged", R"({"Func":"UPDATE-APP","Param":5})", "Platform",
     "Ability", R"({"Actions":{"Platform":5}})"},
    {"letter case differs", R"({"Func":"update-app","Param":{"a":1}})", "Business_CanvasApp",
     "Event", R"({"Action":"GetWebsocketData","Parameter":{"Func":"update-app","Param":{"a":1}}})"},
    {"no Func", R"({"Param":{"a":1}})", "Business_CanvasApp", "Event",
     R"({"Action":"GetWebsocketData","Parameter":{"Func":null,"Param":{"a":1}}})"},
    {"unknown code", R"({"Func":"HELLO","Other":true})", "Business_CanvasApp", "Event",
     R"({"Action":"GetWebsocketData","Parameter":{"Func":"HELLO","Other":true}})"},
};

TEST_F(PageGateBusinessTest, TranslatesEveryWebCommand) {
  ASSERT_NO_FATAL_FAILURE(StartAndRegister(kName, 0));
  // Starts behind the registration and moves in step with the rows: the first row uses "Session-1"
  // and payload 1. A row that sent two messages or none would shift all rows after it.
  std::size_t index = 1;
  for (const WebCase& web_case : kWebCases) {
    SCOPED_TRACE(web_case.what);
    const std::string session = "Session-" + std::to_string(index);
    // The event asks for no response, so no answer takes up a payload between two rows.
    ASSERT_TRUE(
        router_.SendFrame(0, RequestEvent(kName, session, false, WebMessage(web_case.message))));
    ExpectOutgoing(Message(0, index), web_case.receiver, web_case.req_type, session,
                   ParseJson(web_case.parameter));
    ++index;
  }
}

TEST_F(PageGateBusinessTest, AnswersAnEventThatAsksWithSuccessAndNullParameter) {
  ASSERT_NO_FATAL_FAILURE(StartAndRegister(kName, 0));
  // The expected answer is the request itself with a few members replaced, so "Receiver",
  // "SessionId", "Sequence" and "NeedResponse" must come back unchanged. The parameter given here
  // ends up as null.
  const auto expected_answer = [](const std::string& session, const Json::Value& parameter) {
    Json::Value answer = ParseJson(RequestEvent("Business_WebSocketApp", session, true, parameter));
    answer["MsgType"] = "Response";
    answer["Sender"] = kName;
    answer["Result"] = "Success";
    answer["Parameter"] = Json::Value();
    return answer;
  };

  // A command's own message goes out first, then the answer.
  const Json::Value save = WebMessage(R"({"Func":"WHITEBOARD_SCAN_SAVE_EMAIL"})");
  ASSERT_TRUE(router_.SendFrame(0, RequestEvent(kName, "S-1", true, save)));
  ExpectOutgoing(Message(0, 1), "Business_CanvasApp", "Event", "S-1",
                 ParseJson(R"({"Action":"QrCodeSaveFile"})"));
  // Payload 1 was the command's message, so the answer to the same event is payload 2.
  EXPECT_EQ(expected_answer("S-1", save), Message(0, 2));

  // "WHITEBOARD_SCAN_ACTIVATE" sends nothing: the answer is the next message.
  const Json::Value activate = WebMessage(R"({"Func":"WHITEBOARD_SCAN_ACTIVATE","Param":{}})");
  ASSERT_TRUE(router_.SendFrame(0, RequestEvent(kName, "S-2", true, activate)));
  // Anything sent for this command would have taken index 3 and pushed the answer back.
  EXPECT_EQ(expected_answer("S-2", activate), Message(0, 3));

  // An action the plugin does not serve is accepted silently.
  Json::Value other;
  // There is no inner "Parameter" here, only an action other than "OnWebSocketReceive".
  other["Action"] = "SomethingElse";
  ASSERT_TRUE(router_.SendFrame(0, RequestEvent(kName, "S-3", true, other)));
  EXPECT_EQ(expected_answer("S-3", other), Message(0, 4));
}

TEST_F(PageGateBusinessTest, SecondStartChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartAndRegister(kName, 0));
  FakeRouter other_router;
  // A router of its own for the second start, so that a connection made by it would show up there.
  ASSERT_TRUE(other_router.Start());
  EXPECT_EQ(0, module_.StartPlugin("Business_Other", other_router.Address()));
  // The second call is logged with its arguments and returns 0, yet the single constructor trace
  // below shows that no second plugin was made.
  EXPECT_EQ(1, log_.Count(LogLevel::kInfo,
                          "StartPlugin():name=Business_Other|addr=" + other_router.Address()));
  EXPECT_EQ(1, TraceBegins(log_, "Tavrin::Plugin::Plugin"));
  // The first plugin still answers under its own name.
  ASSERT_TRUE(router_.SendFrame(0, RequestEvent(kName, "S-1", true, Json::Value())));
  const Json::Value answer = Message(0, 1);
  EXPECT_EQ(Json::Value(kName), answer["Sender"]);
  EXPECT_EQ(Json::Value("Success"), answer["Result"]);
  // Checked after the answer has made its round trip through the first router, which still has its
  // one connection.
  EXPECT_EQ(0, other_router.Connections());
  EXPECT_EQ(1, router_.Connections());
}

TEST_F(PageGateBusinessTest, StopWithoutPluginDoesNothing) {
  // SetUp loads the module but starts nothing, so there is no plugin to stop; only the entry point
  // itself leaves a trace.
  EXPECT_EQ(0, module_.StopPlugin());
  EXPECT_EQ(1, TraceBegins(log_, "StopPlugin"));
  EXPECT_EQ(0, TraceBegins(log_, "Tavrin::Processor::StopProcessor"));
  EXPECT_EQ(0, TraceBegins(log_, "Tavrin::Plugin::~Plugin"));
}

TEST_F(PageGateBusinessTest, StartAfterStopMakesAFreshPlugin) {
  ASSERT_NO_FATAL_FAILURE(StartAndRegister(kName, 0));
  EXPECT_EQ(0, module_.StopPlugin());
  // Stop destroys the plugin before it returns: its destructors ran and its channel closed.
  EXPECT_EQ(1, TraceBegins(log_, "PageGateBusinessPlugin::~PageGateBusinessPlugin"));
  // The destructor traces can be counted at once because they precede the return of StopPlugin();
  // the router notices the closed connection in its own time, so that is polled.
  EXPECT_EQ(1, TraceBegins(log_, "Tavrin::Plugin::~Plugin"));
  EXPECT_TRUE(WaitUntil([&] { return router_.PeerClosed(0); }));

  // The router keeps counting across the restart, so the new plugin is connection 1. The other
  // name shows that nothing of the first start is reused.
  ASSERT_NO_FATAL_FAILURE(StartAndRegister("Business_PageGate2", 1));
  // The log covers the whole test: one construction for each start.
  EXPECT_EQ(2, TraceBegins(log_, "Tavrin::Plugin::Plugin"));
  ASSERT_TRUE(router_.SendFrame(1, RequestEvent("Business_PageGate2", "S-1", true, Json::Value())));
  EXPECT_EQ(Json::Value("Business_PageGate2"), Message(1, 1)["Sender"]);
}

TEST_F(PageGateBusinessTest, NullArgumentsCountAsEmptyTexts) {
  // The wrapper takes std::string and cannot pass a null pointer, so the entry point is called
  // directly.
  StartPluginFunction start = module_.RawStart();
  EXPECT_EQ(0, start(nullptr, nullptr));
  EXPECT_EQ(1, log_.Count(LogLevel::kInfo, "StartPlugin():name=|addr="));
  EXPECT_EQ(0, module_.StopPlugin());
  // One destruction proves that the start with null arguments did make a plugin.
  EXPECT_EQ(1, TraceBegins(log_, "Tavrin::Plugin::~Plugin"));
}

TEST_F(PageGateBusinessTest, UnloadWithoutStopDestroysThePlugin) {
  ASSERT_NO_FATAL_FAILURE(StartAndRegister(kName, 0));
  // No StopPlugin() comes first, so the unload itself has to destroy the plugin.
  module_.Unload();
  EXPECT_EQ(1, TraceBegins(log_, "Tavrin::Plugin::~Plugin"));
  EXPECT_TRUE(WaitUntil([&] { return router_.PeerClosed(0); }));

  // The process is sound: the module loads again and its new plugin works.
  LoadedModule again;
  // The same router is used, so the reloaded module's plugin appears as connection 1.
  ASSERT_TRUE(again.Loaded()) << again.Error();
  EXPECT_EQ(0, again.StartPlugin(kName, router_.Address()));
  ASSERT_TRUE(router_.WaitConnections(2));
  EXPECT_EQ(Json::Value("RegTrace"), Message(1, 0)["ReqType"]);
  ASSERT_TRUE(router_.SendFrame(1, RequestEvent(kName, "S-1", true, Json::Value())));
  EXPECT_EQ(Json::Value("Success"), Message(1, 1)["Result"]);
  // TearDown looks only at module_, which is unloaded by now, so this second module is stopped
  // here.
  EXPECT_EQ(0, again.StopPlugin());
}

// The host unloads the module right after StartPlugin: the threads the start made may not
// have begun when the unload takes the loader lock (win32), and then never can. The unload
// returns every time, and the process stays sound.
TEST_F(PageGateBusinessTest, UnloadRightAfterStartReturns) {
  // The fixture's own copy has to go first: the system loader counts references, and while one is
  // held the unloads below would leave the module in the process.
  module_.Unload();
  // Whether the threads have begun is a matter of timing, so several rounds are run.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    LoadedModule loaded;
    ASSERT_TRUE(loaded.Loaded()) << loaded.Error();
    // Deliberately no wait for a connection: it would give the threads time to begin. For the same
    // reason no round checks what the router received.
    EXPECT_EQ(0, loaded.StartPlugin(kName, router_.Address()));
    loaded.Unload();
  }
  LoadedModule again;
  ASSERT_TRUE(again.Loaded()) << again.Error();
  // After all rounds a regular start and stop must still succeed in the same process.
  EXPECT_EQ(0, again.StartPlugin(kName, router_.Address()));
  EXPECT_EQ(0, again.StopPlugin());
}

}  // namespace
}  // namespace Tavrin::test
