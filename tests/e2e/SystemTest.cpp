// The system as a person runs it: bus-router, pagegate-host with the module, and bus-send as
// the PageGate app and as the sibling apps.

#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>

#include "tests/e2e/SystemRun.h"

namespace Tavrin::test {
namespace {

// Drives the bus end to end: a router, the module's host and bus-send run as separate processes,
// and the tests judge them by exit codes and printed output. The fixture brings up the router
// first, because its address is what the host and each sender are given. A web command then goes
// from a short-lived bus-send through the router to the module, and on to a watcher whose printed
// messages are parsed and compared. Router and host work on their own time, so the tests wait for
// a log line or a message count before relying on it.
constexpr char kPlugin[] = "Business_PageGate";

// Text that does not parse marks the test as failed but does not stop it; the caller still gets a
// value back.
Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// The Event that the PageGate app sends for a web page's command.
std::string WebCommand(const std::string& func, const std::string& param,
                       const std::string& session) {
  // `param` is spliced in unquoted, so it must itself be valid JSON, such as {"Mode":1} or [1,2].
  // When it is empty the "Param" member is left out altogether.
  std::string inner =
      "{\"Func\":\"" + func + "\"" + (param.empty() ? "" : ",\"Param\":" + param) + "}";
  return "{\"ReqType\":\"Event\",\"Receiver\":\"Business_PageGate\",\"SessionId\":\"" + session +
         "\",\"Parameter\":{\"Action\":\"OnWebSocketReceive\",\"Parameter\":" + inner + "}}";
}

class SystemTest : public ::testing::Test {
 protected:
  // A router and the host on it, registered.
  void StartSystem(const std::string& address_form = "tcp") {
    address_ = run_.StartRouter("router");
    ASSERT_FALSE(address_.empty()) << run_.Output("router");
    // Any form other than "tcp" makes the host look the router up through its address file.
    const std::string plugin_address =
        address_form == "tcp" ? address_ : "sock://" + run_.AddressFile();
    ASSERT_TRUE(run_.Start("host", "pagegate-host", {"--addr", plugin_address}));
    // Messages sent before the module has registered would find no route, so each test starts from
    // a logged registration.
    ASSERT_TRUE(run_.WaitForRegistration("router", kPlugin, 20000))
        << run_.Output("router") << run_.Output("host");
  }

  // Sends `json` as the PageGate app with bus-send and returns its exit code.
  int SendAsPageGate(const std::string& label, const std::string& json, bool wait = false) {
    std::vector<std::string> arguments{"--addr", address_, "--name", "PageGate", "--json", json};
    if (wait) arguments.push_back("--wait");
    // Stays -1 when the program does not end in time, so a caller expecting 0 fails then as well
    // as on a failed start.
    int code = -1;
    if (!run_.Start(label, "bus-send", arguments)) return -1;
    EXPECT_TRUE(run_.WaitExit(label, 20000, &code)) << run_.Output(label);
    return code;
  }

  // googletest builds a new fixture for each test, so no programs, labels or folder carry over
  // from one test to the next.
  SystemRun run_;
  std::string address_;
};

TEST_F(SystemTest, HostRegistersAtTheRouterAndRunsItsScript) {
  StartSystem();
  const std::string router = run_.Output("router");
  EXPECT_EQ(Occurrences(router, "registered as "), 1) << router;
  EXPECT_EQ(run_.Registrations("router", kPlugin), 1) << router;
  EXPECT_TRUE(run_.WaitForOutput("host", "Script_PageGate.lua ran")) << run_.Output("host");
}

TEST_F(SystemTest, HostFindsTheRouterThroughAnAddressFileWrittenLater) {
  // The host starts first; the file appears when the router starts.
  ASSERT_TRUE(run_.Start("host", "pagegate-host", {"--addr", "sock://" + run_.AddressFile()}));
  // The host must be seen running before the router starts; otherwise the address file could
  // already be there and the wait for it would go untested.
  ASSERT_TRUE(run_.WaitForOutput("host", "started Business_PageGate")) << run_.Output("host");
  address_ = run_.StartRouter("router");
  ASSERT_FALSE(address_.empty());
  EXPECT_TRUE(run_.WaitForRegistration("router", kPlugin, 20000))
      << run_.Output("router") << run_.Output("host");
}

struct Command {
  const char* func;
  const char* param;      // the page's "Param" as JSON text; empty: none
  const char* app;        // the watcher that receives it; empty: the router itself
  const char* parameter;  // the "Parameter" that app receives
};

// Func is matched with regard to case: "UPDATE-APP" ends at the router, while "update-app" goes to
// Business_CanvasApp wrapped whole in a GetWebsocketData action.
const Command kCommands[] = {
    {"WHITEBOARD_SCAN_ACTIVATE", R"({"Mode":1})", "", ""},
    {"WHITEBOARD_SCAN_SAVE_EMAIL", R"({"To":"a@b"})", "Business_CanvasApp",
     R"({"Action":"QrCodeSaveFile"})"},
    {"WHITEBOARD_SCAN_OPEN_FILE", R"({"openUrl":"http://files/list"})", "Business_CanvasApp",
     R"({"Action":"OpenFileList","Parameter":{"FileListUrl":"http://files/list"}})"},
    {"BROWSERAPP_START_SHARELINK", R"({"Link":"x"})", "Business_BrowserApp",
     R"({"Action":"StartShareLink","Parameter":{"Link":"x"}})"},
    {"BROWSERAPP_STOP_SHARELINK", R"([1,2])", "Business_BrowserApp",
     R"({"Action":"StopShareLink","Parameter":[1,2]})"},
    {"BROWSERAPP_SENDEMAIL", R"({"To":"c@d"})", "Business_BrowserApp",
     R"({"Action":"SendEMail","Parameter":{"To":"c@d"}})"},
    {"PLIMSA-SAVE-ROOM", R"({"Room":7})", "Business_CasterApp",
     R"({"Action":"PlimsaEducationSaveRoom","Parameter":{"Room":7}})"},
    {"PLIMSA-DELETE-ROOM", R"({"Room":8})", "Business_CasterApp",
     R"({"Action":"PlimsaEducationDeleteRoom","Parameter":{"Room":8}})"},
    {"UPDATE-APP", R"({"Action":"Mine","Version":"2.1"})", "", ""},
    {"update-app", R"({"V":1})", "Business_CanvasApp",
     R"({"Action":"GetWebsocketData","Parameter":{"Func":"update-app","Param":{"V":1}}})"},
};

TEST_F(SystemTest, EveryWebCommandReachesItsApp) {
  StartSystem();
  for (const char* app : {"Business_CanvasApp", "Business_BrowserApp", "Business_CasterApp"}) {
    ASSERT_TRUE(run_.StartWatcher(app, app, address_, "router"));
  }
  int index = 0;
  for (const Command& command : kCommands) {
    SCOPED_TRACE(command.func);
    // Sessions run web-0, web-1 and so on in table order; the checking loop below rebuilds the
    // same names to find each command's message.
    const std::string session = "web-" + std::to_string(index++);
    ASSERT_EQ(SendAsPageGate("send-" + session, WebCommand(command.func, command.param, session)),
              0);
  }
  // Each command comes from a sender of its own, and the router reads their connections side
  // by side: the commands may reach the module, and so their apps, in any order. So each app is
  // waited for until it has had as many messages as it has commands, and each message is
  // matched to its command by its session.
  std::map<std::string, std::size_t> expected;
  for (const Command& command : kCommands) {
    if (*command.app != '\0') ++expected[command.app];
  }
  std::map<std::string, std::vector<Json::Value>> received;
  for (const auto& [app, count] : expected) {
    // Waiting for at least `count` lets a surplus message through to the last check, which reports
    // it. The init-captures are there because C++17 lambdas cannot capture structured bindings.
    ASSERT_TRUE(WaitUntil(
        [&, app = app, count = count] { return run_.Messages(app).size() >= count; }, 20000))
        << run_.Output(app);
  }
  // No watcher sees this command, so the router's log is the evidence. The page's own
  // "Action":"Mine" must have been replaced by "UpdateApp", with "Version" kept.
  ASSERT_TRUE(
      run_.WaitForOutput("router", R"([Platform entry: {"Action":"UpdateApp","Version":"2.1"}])"))
      << run_.Output("router");
  for (const char* app : {"Business_CanvasApp", "Business_BrowserApp", "Business_CasterApp"}) {
    received[app] = run_.Messages(app);
  }
  std::map<std::string, std::size_t> taken;
  index = 0;
  for (const Command& command : kCommands) {
    SCOPED_TRACE(command.func);
    // The index has to advance before the skip below, or rows after a router-only command would
    // look for the wrong session.
    const std::string session = "web-" + std::to_string(index++);
    if (*command.app == '\0') continue;
    const std::vector<Json::Value>& messages = received[command.app];
    auto found = std::find_if(messages.begin(), messages.end(), [&](const Json::Value& message) {
      return message["SessionId"] == session;
    });
    ASSERT_NE(found, messages.end()) << run_.Output(command.app);
    ++taken[command.app];
    const Json::Value& message = *found;
    EXPECT_EQ(message["MsgType"], "Request");
    EXPECT_EQ(message["ReqType"], "Event");
    EXPECT_EQ(message["Sender"], kPlugin);
    EXPECT_EQ(message["Receiver"], command.app);
    EXPECT_EQ(message["NeedResponse"], false);
    // Comparing parsed values keeps member order and spacing out of the result.
    EXPECT_EQ(message["Parameter"], ParseJson(command.parameter));
  }
  // Business_CanvasApp has three commands in the table, so a fourth message in its snapshot, a
  // duplicate or a stray, fails here.
  for (const auto& [app, messages] : received) {
    EXPECT_EQ(taken[app], messages.size()) << app << " got more than its commands";
  }
}

TEST_F(SystemTest, RequestThatAsksForAnAnswerIsAnswered) {
  StartSystem();
  ASSERT_EQ(SendAsPageGate("ask", WebCommand("WHITEBOARD_SCAN_ACTIVATE", "", "web-ask"), true), 0)
      << run_.Output("ask");
  const std::string answer = run_.Output("ask");
  EXPECT_NE(answer.find(R"("Result":"Success")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("Sender":"Business_PageGate")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("SessionId":"web-ask")"), std::string::npos) << answer;
}

TEST_F(SystemTest, ModuleRegistersAgainWhenTheRouterRestarts) {
  StartSystem();
  const std::string port = address_.substr(address_.rfind(':') + 1);
  int code = -1;
  ASSERT_TRUE(run_.Stop("router", 10000, &code));
  EXPECT_EQ(code, 0);
  // The host was given a fixed tcp address, so the router must return on the same port. The new
  // label gives it a separate log, in which the first run's registration cannot be counted.
  ASSERT_EQ(run_.StartRouter("router-again", std::stoi(port)), address_);
  ASSERT_TRUE(run_.WaitForRegistration("router-again", kPlugin, 30000))
      << run_.Output("router-again") << run_.Output("host");
  ASSERT_TRUE(run_.StartWatcher("canvas", "Business_CanvasApp", address_, "router-again"));
  ASSERT_EQ(SendAsPageGate("send", WebCommand("WHITEBOARD_SCAN_SAVE_EMAIL", "", "web-again")), 0);
  ASSERT_TRUE(run_.WaitForOutput("canvas", "QrCodeSaveFile", 20000)) << run_.Output("router-again");
}

TEST_F(SystemTest, CtrlCStopsThePluginWithinTwoSeconds) {
  StartSystem();
  int code = -1;
  ASSERT_TRUE(run_.Stop("host", 2000, &code)) << run_.Output("host");
  EXPECT_EQ(code, 0);
  const std::string host = run_.Output("host");
  EXPECT_NE(host.find("pagegate-host: stopping"), std::string::npos) << host;
  EXPECT_NE(host.find("pagegate-host: stopped"), std::string::npos) << host;
  // The host has ended, so its output could be read at once, but the router notices the closed
  // connection in its own time and has to be waited for.
  EXPECT_TRUE(run_.WaitForOutput("router", "closed (Business_PageGate)")) << run_.Output("router");
}

}  // namespace
}  // namespace Tavrin::test
