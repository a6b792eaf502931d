// The plugin base on its own (linked statically): the configuration folder and script name,
// and the outbound events with and without an answer, against a stand-in router.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "framework/Plugin.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "tests/plugin/ModuleTestSupport.h"
#include "tests/support/FakeRouter.h"
#include "tests/support/TestSupport.h"

namespace Tavrin {

class PluginTestPeer {
 public:
  static void SetExecutablePath(Plugin& plugin, const std::string& path) {
    plugin.executable_path_ = [path] { return path; };
  }
  static std::string FindConfFolder(const Plugin& plugin) { return plugin.FindConfFolder(); }
  static std::string GetScriptFileName(Plugin& plugin, const std::string& name) {
    plugin.PluginName = name;
    return plugin.GetScriptFileName();
  }
};

class ProcessorTestPeer {
 public:
  static std::size_t QueuedRequests(Processor& processor) { return processor.QueuedRequests(); }
};

namespace test {
namespace {

constexpr char kName[] = "Business_Tester";

class TestPlugin : public Plugin {
 public:
  ~TestPlugin() override { StopProcessor(); }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A Lua script that writes `text` into the file `marker`.
std::string MarkerScript(const std::string& marker, const std::string& text) {
  return "local f = io.open([[" + marker + "]], 'w')\nf:write('" + text + "')\nf:close()\n";
}

// Starts `plugin` on `router` with no conf folder (its executable in the empty `temp`) and
// waits until its registration arrived.
void StartWithoutConf(Plugin& plugin, const TempFolder& temp, FakeRouter& router) {
  ASSERT_TRUE(router.Start());
  PluginTestPeer::SetExecutablePath(plugin, plat::JoinPath(temp.Path(), "host.exe"));
  plugin.Initialize(kName, router.Address().c_str());
  plugin.Start();
  ASSERT_TRUE(router.WaitPayloads(0, 1));
}

TEST(PluginConfTest, ScriptNameDropsTheFirstNineCharactersWhenBusinessOccurs) {
  TestPlugin plugin;
  EXPECT_EQ("Script_PageGate.lua", PluginTestPeer::GetScriptFileName(plugin, "Business_PageGate"));
  EXPECT_EQ("Script__Foo.lua", PluginTestPeer::GetScriptFileName(plugin, "XBusiness_Foo"));
  EXPECT_EQ("Script_PageGate.lua", PluginTestPeer::GetScriptFileName(plugin, "PageGate"));
}

TEST(PluginConfTest, FolderBesideTheExecutableWinsOverTheOneAbove) {
  TempFolder temp;
  namespace fs = std::filesystem;
  const std::string host = plat::JoinPath(temp.Path(), "host");
  const std::string beside = plat::JoinPath(host, "conf");
  const std::string above = plat::JoinPath(temp.Path(), "conf");
  fs::create_directories(beside);
  fs::create_directories(above);
  const std::string marker = plat::JoinPath(temp.Path(), "marker.txt");
  std::ofstream(plat::JoinPath(beside, "Script_Tester.lua")) << MarkerScript(marker, "beside");
  std::ofstream(plat::JoinPath(above, "Script_Tester.lua")) << MarkerScript(marker, "above");

  const std::string executable = plat::JoinPath(host, "host.exe");
  {
    TestPlugin plugin;
    PluginTestPeer::SetExecutablePath(plugin, executable);
    EXPECT_EQ(beside, PluginTestPeer::FindConfFolder(plugin));
    FakeRouter router;
    ASSERT_TRUE(router.Start());
    plugin.Initialize(kName, router.Address().c_str());
    EXPECT_EQ("beside", ReadFile(marker));
  }  // the plugin's folder monitor lets go of the folder

  // Without the folder beside, the one above is taken as joined, not normalised.
  TestPlugin probe;
  PluginTestPeer::SetExecutablePath(probe, executable);
  fs::remove_all(beside);
  EXPECT_EQ(plat::JoinPath(host, "../conf"), PluginTestPeer::FindConfFolder(probe));
  fs::remove_all(above);
  EXPECT_EQ("", PluginTestPeer::FindConfFolder(probe));
}

TEST(PluginConfTest, AnExecutablePathThatCannotBeReadFindsNoFolder) {
  // Not even a "conf" in the current folder, which has nothing to do with the host's.
  TempFolder temp;
  namespace fs = std::filesystem;
  fs::create_directories(plat::JoinPath(temp.Path(), "conf"));
  const fs::path previous = fs::current_path();
  fs::current_path(temp.Path());
  TestPlugin plugin;
  PluginTestPeer::SetExecutablePath(plugin, "");
  const std::string found = PluginTestPeer::FindConfFolder(plugin);
  fs::current_path(previous);
  EXPECT_EQ("", found);
}

TEST(PluginConfTest, WithoutConfFolderLogsAndStillConnects) {
  TempFolder temp;
  LogCapture log;
  FakeRouter router;
  TestPlugin plugin;
  ASSERT_NO_FATAL_FAILURE(StartWithoutConf(plugin, temp, router));
  EXPECT_EQ(1, log.Count(LogLevel::kError, "conf directority not exists."));
  EXPECT_EQ(Json::Value(kName), ParseJson(router.Payloads(0)[0])["Sender"]);
  // The threads run: a request is answered.
  ASSERT_TRUE(router.SendFrame(0, RequestEvent(kName, "S-1", true, Json::Value())));
  ASSERT_TRUE(router.WaitPayloads(0, 2));
  EXPECT_EQ(Json::Value("Success"), ParseJson(router.Payloads(0)[1])["Result"]);
}

// A started plugin on a stand-in router, for the outbound operations.
class EventTriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartWithoutConf(plugin_, temp_, router_));
    request_.Root()["SessionId"] = "Web-7";
  }

  Json::Value Message(std::size_t index) {
    EXPECT_TRUE(router_.WaitPayloads(0, index + 1)) << "payload " << index;
    const auto payloads = router_.Payloads(0);
    return payloads.size() > index ? ParseJson(payloads[index]) : Json::Value();
  }

  // Records the answers a callback receives and the thread it ran on.
  struct Answers {
    std::mutex mutex;
    std::vector<Json::Value> responses;
    std::vector<Json::Value> parameters;
    std::thread::id thread;
    ResponseCallback Callback() {
      return [this](const Package& response, const Parameter& parameter) {
        std::lock_guard<std::mutex> lock(mutex);
        responses.push_back(response.Root());
        parameters.push_back(parameter.GetValue());
        thread = std::this_thread::get_id();
      };
    }
    std::size_t Count() {
      std::lock_guard<std::mutex> lock(mutex);
      return responses.size();
    }
  };

  Parameter Param(const char* json) { return Parameter(ParseJson(json)); }

  TempFolder temp_;
  LogCapture log_;
  FakeRouter router_;
  TestPlugin plugin_;
  Package request_;
};

TEST_F(EventTriggerTest, AnswerReachesTheCallbackOnTheCallingThread) {
  Answers answers;
  bool result = false;
  std::thread::id caller;
  std::thread trigger([&] {
    caller = std::this_thread::get_id();
    result = plugin_.EventTrigger(request_, Param(R"({"Action":"Ping"})"), "CanvasApp", 5,
                                  answers.Callback());
  });
  const Json::Value event = Message(1);
  EXPECT_EQ(Json::Value("Business_CanvasApp"), event["Receiver"]);
  EXPECT_EQ(Json::Value(true), event["NeedResponse"]);
  EXPECT_EQ(5u, event["Timeout"].asUInt());
  EXPECT_EQ(Json::Value("Web-7"), event["SessionId"]);
  EXPECT_EQ(ParseJson(R"({"Action":"Ping"})"), event["Parameter"]);

  Json::Value answer;
  answer["MsgType"] = "Response";
  answer["Receiver"] = kName;
  answer["Sender"] = "Business_CanvasApp";
  answer["Sequence"] = event["Sequence"];
  answer["Result"] = "Success";
  answer["Parameter"]["Value"] = 11;
  ASSERT_TRUE(router_.SendFrame(0, answer.toStyledString()));
  trigger.join();
  EXPECT_TRUE(result);
  ASSERT_EQ(1u, answers.Count());
  EXPECT_EQ(answer, answers.responses[0]);
  EXPECT_EQ(answer["Parameter"], answers.parameters[0]);
  EXPECT_EQ(caller, answers.thread);
  EXPECT_EQ(std::vector<std::string>{"True"}, log_.TraceEnds("Tavrin::Plugin::EventTrigger"));
}

TEST_F(EventTriggerTest, TimeOutDeliversTheFailure998) {
  Answers answers;
  EXPECT_TRUE(plugin_.EventTrigger(request_, Param("{}"), "CanvasApp", 1, answers.Callback()));
  // The sweep's failure reaches the callback, through the wait or after it.
  ASSERT_TRUE(WaitUntil([&] { return answers.Count() == 1; }, 10000));
  const Json::Value& failure = answers.responses[0];
  EXPECT_EQ(Json::Value("Response"), failure["MsgType"]);
  EXPECT_EQ(Json::Value("Failure"), failure["Result"]);
  EXPECT_EQ(Json::Value("998"), failure["ErrCode"]);
  EXPECT_EQ(Json::Value("Response timeout."), failure["ErrMsg"]);
  EXPECT_EQ(Json::Value(kName), failure["Receiver"]);
  EXPECT_EQ(Json::Value("Business_CanvasApp"), failure["Sender"]);
}

TEST_F(EventTriggerTest, EventToItselfIsRefusedBeforeAnythingIsSent) {
  Answers answers;
  EXPECT_FALSE(plugin_.EventTrigger(request_, Param("{}"), "Tester", 5, answers.Callback()));
  EXPECT_EQ(1, log_.Count(LogLevel::kError, "Can't trigger your own event."));
  // Nothing was pushed: a session can still be entered. Nothing was sent: the next message
  // on the connection is the broadcast that follows.
  EXPECT_TRUE(plugin_.PushRequest(std::make_shared<Event>(kName, Parameter(), nullptr)));
  plugin_.PopupLastRequest();
  EXPECT_TRUE(plugin_.EventTrigger(request_, Param(R"({"Action":"Next"})"), nullptr, 5,
                                   answers.Callback()));
  const Json::Value next = Message(1);
  EXPECT_EQ(Json::Value("All"), next["Receiver"]);
  EXPECT_EQ(Json::Value(false), next["NeedResponse"]);
  EXPECT_EQ(0u, next["Timeout"].asUInt());
  EXPECT_EQ(0u, answers.Count());
}

TEST_F(EventTriggerTest, FullSessionTableRefusesTheSecondEvent) {
  Answers first;
  bool first_result = false;
  std::thread waiting([&] {
    first_result = plugin_.EventTrigger(request_, Param(R"({"Action":"One"})"), "CanvasApp", 30,
                                        first.Callback());
  });
  const Json::Value event = Message(1);

  Answers second;
  EXPECT_FALSE(plugin_.EventTrigger(request_, Param(R"({"Action":"Two"})"), "BrowserApp", 5,
                                    second.Callback()));
  EXPECT_EQ(1, log_.Count(LogLevel::kWarn, "failure to push event into vector."));
  EXPECT_EQ(std::vector<std::string>{"False"}, log_.TraceEnds("Tavrin::Plugin::EventTrigger"));

  // Answer the first; the second never went out.
  Json::Value answer;
  answer["MsgType"] = "Response";
  answer["Receiver"] = kName;
  answer["Sequence"] = event["Sequence"];
  answer["Result"] = "Success";
  ASSERT_TRUE(router_.SendFrame(0, answer.toStyledString()));
  waiting.join();
  EXPECT_TRUE(first_result);
  EXPECT_EQ(1u, first.Count());
  EXPECT_TRUE(plugin_.EventTrigger(request_, Param(R"({"Action":"Three"})"), "All", 5, nullptr));
  EXPECT_EQ(ParseJson(R"({"Action":"Three"})"), Message(2)["Parameter"]);
  EXPECT_EQ(0u, second.Count());
}

TEST_F(EventTriggerTest, CapabilityCallGoesToTheRouterWithoutAnswer) {
  EXPECT_TRUE(plugin_.CapabilityCall(request_, Param(R"({"Actions":{"CanvasApp":{"A":1}}})")));
  const Json::Value call = Message(1);
  EXPECT_EQ(Json::Value("Platform"), call["Receiver"]);
  EXPECT_EQ(Json::Value("Ability"), call["ReqType"]);
  EXPECT_EQ(Json::Value("Web-7"), call["SessionId"]);
  EXPECT_EQ(Json::Value(false), call["NeedResponse"]);
  EXPECT_EQ(std::vector<std::string>{"True"}, log_.TraceEnds("Tavrin::Plugin::CapabilityCall"));
}

// An answer leaves while later requests keep the dispatch busy: answers may wait for the
// requests queued behind them, but not for as long as new ones keep coming.
TEST(DispatchBatchTest, AnAnswerDoesNotWaitForTheQueueToRunDry) {
  constexpr int kLater = 300;  // events without an answer, queued behind the one with
  // The handler of this later event holds the dispatch thread until the answer has arrived,
  // which it does only when the batch is written before the queue runs dry.
  const std::string gate = "SEQ" + std::to_string(2 + 2 * plat::kSendBatchLimit);
  class BusyPlugin : public Plugin {
   public:
    ~BusyPlugin() override { StopProcessor(); }
    std::function<bool()> answer_arrived;
    std::string gate;
    std::atomic<int> handled{0};
    std::atomic<bool> arrived_at_gate{false};
    void OnEvent(const Package& request, const Parameter&, Parameter*) override {
      ++handled;
      if (request.GetSequence() != gate) {
        // Busy for a while, so that the requests queue up behind this one.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        while (std::chrono::steady_clock::now() < until) {
        }
        return;
      }
      // Waits without the platform's waits, which would write what the batch holds.
      arrived_at_gate = answer_arrived();
    }
  };
  TempFolder temp;
  LogCapture log;
  FakeRouter router;
  BusyPlugin plugin;
  plugin.gate = gate;
  plugin.answer_arrived = [&router] { return router.WaitPayloads(0, 2, 30000); };
  ASSERT_NO_FATAL_FAILURE(StartWithoutConf(plugin, temp, router));

  const std::string head = std::string(R"({"MsgType":"Request","ReqType":"Event","Receiver":")") +
                           kName + R"(","Sender":"Business_CanvasApp","Parameter":{},)";
  std::string burst = FakeRouter::Frame(head + R"("NeedResponse":true,"Sequence":"SEQ1"})");
  for (int i = 0; i < kLater; ++i) {
    burst += FakeRouter::Frame(head + R"("NeedResponse":false,"Sequence":"SEQ)" +
                               std::to_string(i + 2) + "\"}");
  }
  ASSERT_TRUE(router.SendBytes(0, burst));
  ASSERT_TRUE(WaitUntil([&] { return plugin.handled.load() == kLater + 1; }, 60000));
  EXPECT_TRUE(plugin.arrived_at_gate.load()) << "the answer waited until the queue ran dry";
  EXPECT_EQ(Json::Value("SEQ1"), ParseJson(router.Payloads(0)[1])["Sequence"]);
}

// Answers that the dispatch thread holds back to write together are outstanding sends as well:
// when a later answer has to wait for room, the held ones must be written first, or their room
// never comes back and the later answer is given up.
TEST(DispatchBatchTest, AnAnswerThatWaitsForRoomWritesTheHeldOnesFirst) {
  class QueueingPlugin : public Plugin {
   public:
    ~QueueingPlugin() override { StopProcessor(); }
    std::atomic<bool> second_queued{false};
    void OnEvent(const Package& request, const Parameter&, Parameter*) override {
      // The first request is answered only once the second waits behind it, so that its
      // answer is held when the second one's is sent.
      if (request.GetSequence() == "SEQ1") {
        second_queued =
            WaitUntil([this] { return ProcessorTestPeer::QueuedRequests(*this) > 0; }, 30000);
      }
    }
  };
  TempFolder temp;
  LogCapture log;
  FakeRouter router;
  QueueingPlugin plugin;
  ASSERT_NO_FATAL_FAILURE(StartWithoutConf(plugin, temp, router));

  // Each answer is a copy of its request: two of 3 MB pass the 4 MiB of sends outstanding.
  const std::string blob(3 << 20, 'b');
  std::string burst;
  for (const char* sequence : {"SEQ1", "SEQ2"}) {
    burst += FakeRouter::Frame(
        std::string(R"({"MsgType":"Request","ReqType":"Event","Receiver":")") + kName +
        R"(","Sender":"Business_CanvasApp","Parameter":{},)" + R"("NeedResponse":true,"Blob":")" +
        blob + R"(","Sequence":")" + sequence + "\"}");
  }
  ASSERT_TRUE(router.SendBytes(0, burst));
  ASSERT_TRUE(router.WaitPayloads(0, 3, 60000)) << "an answer was lost";
  EXPECT_TRUE(plugin.second_queued.load());
  EXPECT_EQ(Json::Value("SEQ1"), ParseJson(router.Payloads(0)[1])["Sequence"]);
  EXPECT_EQ(Json::Value("SEQ2"), ParseJson(router.Payloads(0)[2])["Sequence"]);
  EXPECT_EQ(0, log.CountContaining("DoSend() refused"));
}

}  // namespace
}  // namespace test
}  // namespace Tavrin
