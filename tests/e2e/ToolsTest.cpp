// The programs' answers to bad input, as scripts see them: exit codes and one readable line.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/transport/ChannelAddress.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "platform/TcpClient.h"
#include "platform/Text.h"
#include "tests/e2e/SystemRun.h"
#include "tools/BusLink.h"

namespace Tavrin::test {
namespace {

struct Case {
  const char* program;
  std::vector<std::string> arguments;
  int code;
  std::string says;  // a part of what it prints
};

// Runs each case and compares the exit code and the output. Each call of one test takes its
// own `prefix`, which names the cases' output files.
void RunCases(SystemRun& run, const std::vector<Case>& cases, const std::string& prefix = "case") {
  int index = 0;
  for (const Case& c : cases) {
    const std::string label = prefix + std::to_string(index++);
    SCOPED_TRACE(label + ": " + c.program + " " + (c.arguments.empty() ? "" : c.arguments[0]));
    ASSERT_TRUE(run.Start(label, c.program, c.arguments));
    int code = -1;
    ASSERT_TRUE(run.WaitExit(label, 20000, &code)) << run.Output(label);
    EXPECT_EQ(code, c.code) << run.Output(label);
    EXPECT_NE(run.Output(label).find(c.says), std::string::npos) << run.Output(label);
  }
}

TEST(ToolsTest, BadCommandLinesAndMissingPiecesGiveTheirExitCodes) {
  ASSERT_TRUE(plat::StartSockets().ok());
  std::uint16_t closed_port = 0;
  {
    plat::Listener listener;
    ASSERT_TRUE(listener.Listen(0).ok());
    closed_port = listener.Port();
  }
  const std::string nobody = "tcp://127.0.0.1:" + std::to_string(closed_port);
  SystemRun run;
  const std::string json_file = run.Folder() + "/message.json";
  RunCases(
      run,
      {
          {"bus-send", {"--help"}, 0, "Usage: bus-send [options]"},
          {"bus-router", {"--help"}, 0, "--address-file FILE"},
          {"pagegate-host", {"--help"}, 0, "--log-level LEVEL"},
          {"bus-send", {"--addr", nobody, "--json", "{}", "--bogus"}, 2, "unknown option --bogus"},
          {"bus-send", {"--addr", nobody}, 2, "exactly one of --json, --file or --listen"},
          {"bus-send", {"--addr", nobody, "--listen", "--count", "x"}, 2, "need whole numbers"},
          {"bus-router", {"--port", "70000"}, 2, "--port needs a number from 0 to 65535"},
          {"pagegate-host", {}, 2, "--addr is required"},
          {"pagegate-host", {"--addr", nobody, "--log-level", "loud"}, 2, "--log-level must be"},
          // The module cannot read these addresses, and the router refuses these names.
          {"pagegate-host", {"--addr", "garbage"}, 2, "--addr 'garbage' is malformed"},
          {"pagegate-host", {"--addr=tcp://localhost:1"}, 2, "is malformed"},
          {"pagegate-host", {"--addr", nobody, "--name", ""}, 2, "--name '' is no route name"},
          {"pagegate-host", {"--addr", nobody, "--name=Platform"}, 2, "is no route name"},
          {"pagegate-host", {"--addr", nobody, "--name", "All"}, 2, "is no route name"},
          // A malformed address is a usage error; a well-formed one where nobody listens is not.
          {"bus-send", {"--addr", nobody, "--json", "{}"}, 3, "no router at " + nobody},
          {"bus-send", {"--addr=", "--json", "{}"}, 2, "--addr is malformed"},
          {"bus-send",
           {"--addr", "tcp://localhost:1", "--json", "{}"},
           2,
           "--addr is malformed: 'tcp://localhost:1' is not a router address"},
          {"bus-send",
           {"--addr", "tcp://1.256.1.1:7000", "--listen"},
           2,
           "--addr is malformed: not an IPv4 address"},
          {"bus-send", {"--addr", nobody, "--name", "", "--listen"}, 2, "is no route name"},
          {"bus-send", {"--addr", nobody, "--name=All", "--json", "{}"}, 2, "is no route name"},
          {"bus-send", {"--addr", nobody, "--name", "Platform", "--listen"}, 2, "is no route name"},
          {"pagegate-host",
           {"--addr", nobody, "--module", run.Folder() + "/none"},
           3,
           "cannot load"},
          {"bus-send", {"--addr", nobody, "--json", "{\"a\":"}, 4, "is not JSON"},
          {"bus-send", {"--addr", nobody, "--json", "[1]"}, 4, "is not a JSON object"},
          {"bus-send",
           {"--addr", nobody, "--wait", "--json", R"({"Sequence":7})"},
           4,
           R"(with --wait, "Sequence" in --json must be a string)"},
          {"bus-send", {"--addr", nobody, "--file", json_file}, 4, "cannot read"},
      });
  plat::EndSockets();
}

TEST(ToolsTest, WaitingSenderReportsTheAnswerItGets) {
  SystemRun run;
  const std::string address = run.StartRouter("router");
  ASSERT_FALSE(address.empty());
  ASSERT_TRUE(run.Start("app", "bus-send",
                        {"--addr", address, "--name", "Business_App", "--listen", "--answer"}));
  ASSERT_TRUE(run.WaitForRegistration("router", "Business_App"));
  // Another app's message whose members are not texts is printed, and the listener goes on.
  RunCases(run,
           {{"bus-send",
             {"--addr", address, "--json",
              R"({"Receiver":"Business_App","MsgType":{},"Sequence":[1],"NeedResponse":true})"},
             0,
             ""}},
           "odd");
  ASSERT_TRUE(run.WaitForOutput("app", R"("MsgType" : {})")) << run.Output("app");
  RunCases(run, {
                    {"bus-send",
                     {"--addr", address, "--wait", "--json",
                      R"({"ReqType":"Event","Receiver":"Business_App"})"},
                     0,
                     R"("Result" : "Success")"},
                    {"bus-send",
                     {"--addr", address, "--wait", "--json", R"({"Receiver":"Nobody"})"},
                     5,
                     R"("ErrMsg" : "No route to [Nobody]")"},
                    {"bus-send",
                     {"--addr", address, "--wait", "--timeout", "1", "--json",
                      R"({"ReqType":"Event","Receiver":"Business_App","NeedResponse":false})"},
                     1,
                     "no answer to SEQ"},
                });
}

// An app registers with a RegTrace under its exact name; the harness counts nothing else as a
// registration: neither a first message of another kind under that name (which the router
// remarks on) nor a registration under a longer name.
TEST(ToolsTest, OnlyARegTraceUnderTheExactNameCountsAsARegistration) {
  ASSERT_TRUE(plat::StartSockets().ok());
  SystemRun run;
  const std::string address = run.StartRouter("router");
  ASSERT_FALSE(address.empty());
  tools::RouterEndpoint endpoint;
  std::string error;
  ASSERT_TRUE(tools::ResolveRouter(address, 0, &endpoint, &error)) << error;
  plat::TcpClient event_first;
  ASSERT_TRUE(event_first.Connect(endpoint.address, endpoint.port).ok());
  Package event = tools::RegistrationRequest("Business_App");
  event.Root()["ReqType"] = "Event";
  const std::string frame = event.ToFramedString();
  ASSERT_TRUE(event_first.WriteAll(frame.data(), static_cast<int>(frame.size())));
  ASSERT_TRUE(run.WaitForOutput("router", "registered as Business_App (its first message"));
  EXPECT_EQ(run.Registrations("router", "Business_App"), 0) << run.Output("router");
  ASSERT_TRUE(run.StartWatcher("longer", "Business_AppX", address, "router"));
  EXPECT_EQ(run.Registrations("router", "Business_App"), 0) << run.Output("router");
  ASSERT_TRUE(run.StartWatcher("app", "Business_App", address, "router"));
  EXPECT_EQ(run.Registrations("router", "Business_App"), 1) << run.Output("router");
  event_first.Close();
  plat::EndSockets();
}

// Sends `count` Events of about 512 KiB to `receiver` as the app `name`, on a thread of its
// own (a router that stopped reading would hold it up); `done` is set once all are written.
// Their "Sequence" is `name` and the number.
class Flood {
 public:
  Flood(const std::string& address, const std::string& name, const std::string& receiver, int count)
      : thread_([=] {
          tools::BusClient sender;
          std::string error;
          if (!sender.Join(address, name, 5000, &error)) return;
          const std::string filler(512 * 1024, 'x');
          for (int i = 0; i < count; ++i) {
            Package message;
            message.Root()["MsgType"] = "Request";
            message.Root()["ReqType"] = "Event";
            message.Root()["Sender"] = name;
            message.Root()["Receiver"] = receiver;
            message.Root()["Sequence"] = name + std::to_string(i);
            message.Root()["Parameter"] = filler;
            if (!sender.Send(message)) return;
          }
          done_ = true;
        }) {}
  ~Flood() { thread_.join(); }
  bool Done() const { return done_; }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// An app that stops reading holds up only the messages for it: the router goes on taking the
// messages for it, routes those for the other apps meanwhile, gives the stuck app everything
// in order once it reads again, and still stops on request while an app does not read.
TEST(ToolsTest, AppThatStopsReadingHoldsUpOnlyItsOwnMessages) {
  ASSERT_TRUE(plat::StartSockets().ok());
  // Many times what the socket buffers between the router and the stuck app hold.
  constexpr int kMessages = 48;
  tools::BusClient stuck;
  std::unique_ptr<Flood> first;
  std::unique_ptr<Flood> second;
  SystemRun run;  // goes first, stopping the router, which ends a flood it holds up
  const std::string address = run.StartRouter("router");
  ASSERT_FALSE(address.empty());
  std::string error;
  ASSERT_TRUE(stuck.Join(address, "Business_Stuck", 5000, &error)) << error;
  ASSERT_TRUE(run.WaitForRegistration("router", "Business_Stuck"));
  ASSERT_TRUE(run.StartWatcher("live", "Business_Live", address, "router"));

  first = std::make_unique<Flood>(address, "FloodA", "Business_Stuck", kMessages);
  EXPECT_TRUE(WaitUntil([&] { return first->Done(); }, 30000)) << "the router stopped reading";
  RunCases(
      run,
      {{"bus-send",
        {"--addr", address, "--json", R"({"Receiver":"Business_Live","Parameter":"meanwhile"})"},
        0,
        ""}},
      "live-send");
  EXPECT_TRUE(run.WaitForOutput("live", "meanwhile")) << run.Output("router");

  for (int i = 0; i < kMessages; ++i) {
    Package received;
    bool closed = false;
    ASSERT_TRUE(stuck.Receive(static_cast<int>(Scaled(20000).count()), &received, &closed))
        << "message " << i << (closed ? ": closed" : ": none");
    ASSERT_EQ(tools::TextMember(received.Root(), "Sequence"), "FloodA" + std::to_string(i));
  }

  second = std::make_unique<Flood>(address, "FloodB", "Business_Stuck", kMessages);
  EXPECT_TRUE(WaitUntil([&] { return second->Done(); }, 30000)) << "the router stopped reading";
  int code = -1;
  ASSERT_TRUE(run.Stop("live", 10000, &code));
  EXPECT_EQ(code, 0) << run.Output("live");
  ASSERT_TRUE(run.Stop("router", 10000, &code)) << run.Output("router");
  EXPECT_EQ(code, 0) << run.Output("router");
  stuck.Close();
  plat::EndSockets();
}

// A router that serves one short connection after another keeps nothing of those that ended:
// no thread runs on, no descriptor stays open, and no thread is left unjoined. An unjoined
// thread shows only in the address space on posix (its stack stays mapped) and by its handle
// on Windows (wine reports no handle count, and frees an ended thread's stack itself, so there
// the check cannot see the difference). The address space also holds the stacks of joined
// threads that the threads library keeps for reuse, up to a cache of its own of some tens of
// MiB; so it is judged against what unjoined threads would hold, two stacks for each ended
// connection, with the margin set far above that cache and far below that leak.
TEST(ToolsTest, RouterKeepsNothingOfEndedConnections) {
  ASSERT_TRUE(plat::StartSockets().ok());
  SystemRun run;
  const std::string address = run.StartRouter("router");
  ASSERT_FALSE(address.empty());
  int ended = 0;
  auto come_and_go = [&](int count) {
    for (int i = 0; i < count; ++i) {
      tools::BusClient app;
      std::string error;
      ASSERT_TRUE(app.Join(address, "Short" + std::to_string(ended), 5000, &error)) << error;
      app.Close();
      ++ended;
      ASSERT_TRUE(run.WaitForOutput("router", " closed", 10000, ended)) << run.Output("router");
    }
  };
  plat::ProcessStats idle;
  ASSERT_TRUE(run.Stats("router", &idle));
  come_and_go(4);
  // The first figures once the threads of those connections have ended. A sanitizer's runtime
  // may keep one thread of its own from the router's first thread on.
  plat::ProcessStats first;
  ASSERT_TRUE(WaitUntil(
      [&] { return run.Stats("router", &first) && first.threads <= idle.threads + 1; }, 10000))
      << idle.threads << " threads at the start, " << first.threads << " now";
  constexpr int kConnections = 40;
  // Unjoined, each ended connection's two threads would keep 16 MiB of stacks (8 MiB each by
  // default); the threads library's cache of joined ones is far smaller than the margin.
  constexpr std::uint64_t kMarginBytes = std::uint64_t{kConnections} * (4u << 20);
  come_and_go(kConnections);
  plat::ProcessStats last;
  // The router joins ended threads on its own time: wait until it did.
  const bool settled = WaitUntil(
      [&] {
        return run.Stats("router", &last) && last.threads <= first.threads &&
               last.descriptors <= first.descriptors &&
               last.address_space_bytes < first.address_space_bytes + kMarginBytes;
      },
      10000);
  std::printf(
      "router after %d ended connections: threads %d -> %d, descriptors %d -> %d, "
      "address space %llu KiB -> %llu KiB\n",
      kConnections, first.threads, last.threads, first.descriptors, last.descriptors,
      static_cast<unsigned long long>(first.address_space_bytes / 1024),
      static_cast<unsigned long long>(last.address_space_bytes / 1024));
  EXPECT_TRUE(settled);
  EXPECT_LE(last.threads, first.threads);
  EXPECT_LE(last.descriptors, first.descriptors);
  EXPECT_LT(last.address_space_bytes, first.address_space_bytes + kMarginBytes);
  plat::EndSockets();
}

// The address file may lie in a folder whose name is not ASCII: the router writes it there
// whole, an app finds the router through it, and the router removes it when it stops.
TEST(ToolsTest, AddressFileInAFolderWithANonAsciiNameIsWrittenAndRemoved) {
  SystemRun run;
  const std::u16string euro = u"\u20ac";  // one byte in the Western and the Chinese code pages
  const std::string name = plat::AnsiFromUtf16(euro.data(), euro.size());
  ASSERT_GE(static_cast<unsigned char>(name[0]), 0x80u);
  const std::string folder = plat::JoinPath(run.Folder(), name + "bus");
  ASSERT_TRUE(plat::MakeFolder(folder).ok());
  const std::string file = plat::JoinPath(folder, "router.addr");
  ASSERT_TRUE(run.Start("router", "bus-router", {"--address-file", file}));
  EXPECT_TRUE(WaitUntil([&] { return ParseAddress(ReadFirstWord(file)).kind == 1; }, 10000))
      << run.Output("router");
  RunCases(run, {{"bus-send", {"--addr", "sock://" + file, "--json", "{}"}, 0, ""}}, "app");
  int code = -1;
  ASSERT_TRUE(run.Stop("router", 10000, &code));
  EXPECT_EQ(code, 0) << run.Output("router");
  EXPECT_FALSE(plat::PathExists(file));
}

}  // namespace
}  // namespace Tavrin::test
