// The programs' answers to bad input, as scripts see them: exit codes and one readable line.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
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
#include "tools/RouteTable.h"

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
  RefusingPort refusing;
  ASSERT_NE(refusing.Port(), 0);
  const std::string nobody = "tcp://127.0.0.1:" + std::to_string(refusing.Port());
  plat::Listener taken;
  ASSERT_TRUE(taken.Listen(0).ok());
  SystemRun run;
  const std::string json_file = run.Folder() + "/message.json";
  // A message whose frame would need an eight-digit length, and one just within the limit.
  const std::string big_file = plat::JoinPath(run.Folder(), "big.json");
  const std::string largest_file = plat::JoinPath(run.Folder(), "largest.json");
  const std::string completed = R"({"MsgType":"Request","Receiver":"Nobody","Sender":"BusSend",)"
                                R"("Sequence":"SEQ123456","SessionId":"BusSend123456","x":""})";
  {
    std::ofstream big(big_file, std::ios::binary);
    big << R"({"Receiver":"Nobody","x":")" << std::string(tools::kLargestPayload, 'x') << R"("})";
    std::ofstream largest(largest_file, std::ios::binary);
    largest << R"({"Receiver":"Nobody","x":")"
            << std::string(tools::kLargestPayload - completed.size(), 'x') << R"("})";
  }
  RunCases(
      run,
      {
          {"bus-send", {"--help"}, 0, "Usage: bus-send [options]"},
          {"bus-send", {"--help"}, 0, "--count and --answer go with --listen"},
          {"bus-send", {"--help"}, 0, "interrupted by Ctrl-C while waiting for the answer"},
          {"bus-router", {"--help"}, 0, "--address-file FILE"},
          {"bus-router", {"--help"}, 0, "Exit codes: 0 stopped by Ctrl-C, 1 cannot start"},
          {"pagegate-host", {"--help"}, 0, "--log-level LEVEL"},
          {"pagegate-host", {"--help"}, 0, "is read from the folder conf beside this"},
          {"pagegate-host", {"--help"}, 0, "LOGLIBRARY_PORTS"},
          {"bus-send", {"--addr", nobody, "--json", "{}", "--bogus"}, 2, "unknown option --bogus"},
          {"bus-send",
           {"--addr", nobody},
           2,
           "exactly one of --json, --file, --listen or --monitor"},
          {"bus-send",
           {"--addr", nobody, "--listen", "--count", "x"},
           2,
           "--count needs a positive whole number"},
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
          {"bus-send",
           {"--addr", nobody, "--file", json_file},
           4,
           "cannot read " + json_file + ": No such file or directory"},
          {"bus-send",
           {"--addr", nobody, "--json", R"({"a":1}{"b":2})"},
           4,
           "the message in --json is more than one JSON object"},
          {"bus-send", {"--addr", nobody, "--json", "{\"a\":1} \n"}, 3, "no router at"},
          {"bus-send",
           {"--addr", nobody, "--file", big_file},
           4,
           "bytes long as sent; a frame of the bus carries at most 9999999 bytes"},
          // Filled in as sent, it is 9999999 bytes long: it goes (and finds no router).
          {"bus-send", {"--addr", nobody, "--file", largest_file}, 3, "no router at"},
      });
  taken.Close();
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
  ASSERT_TRUE(run.WaitForOutput("app", R"("MsgType":{})")) << run.Output("app");
  RunCases(run, {
                    {"bus-send",
                     {"--addr", address, "--wait", "--json",
                      R"({"ReqType":"Event","Receiver":"Business_App"})"},
                     0,
                     R"("Result":"Success")"},
                    {"bus-send",
                     {"--addr", address, "--wait", "--json", R"({"Receiver":"Nobody"})"},
                     5,
                     R"("ErrMsg":"No route to [Nobody]")"},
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
// connection, with the margin set far above that cache and far below that leak. The C
// library's allocator reserves a heap of 64 MiB for each thread that allocates while the
// threads before it still hold theirs; on a loaded machine the threads of one connection still
// end while the next one's start, and a few such heaps came to more than the margin. They are
// the allocator's and no leak, so the router runs with one heap for all its threads here.
TEST(ToolsTest, RouterKeepsNothingOfEndedConnections) {
  ASSERT_TRUE(plat::StartSockets().ok());
  SystemRun run;
  plat::SetEnv("MALLOC_ARENA_MAX", "1");
  const std::string address = run.StartRouter("router");
  plat::SetEnv("MALLOC_ARENA_MAX", nullptr);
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

// The sizes in the router's lines about bytes of `name`'s connection that belong to no frame,
// in order.
std::vector<std::size_t> SkippedRuns(const std::string& log, const std::string& name) {
  const std::string part = "(" + name + "): ";
  const std::string words = " bytes that belong to no frame skipped: ";
  std::vector<std::size_t> sizes;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t at = line.find(part);
    const std::size_t end = line.find(words);
    if (at == std::string::npos || end == std::string::npos || end < at) continue;
    sizes.push_back(std::stoul(line.substr(at + part.size(), end - at - part.size())));
  }
  return sizes;
}

// Writes `bytes` on a connection of its own that first registers as `name`, and waits until
// the router's log holds `expect`.
void SendRaw(SystemRun& run, const std::string& address, const std::string& name,
             const std::string& bytes, const std::string& expect) {
  tools::RouterEndpoint endpoint;
  std::string error;
  ASSERT_TRUE(tools::ResolveRouter(address, 0, &endpoint, &error)) << error;
  plat::TcpClient raw;
  ASSERT_TRUE(raw.Connect(endpoint.address, endpoint.port).ok());
  const std::string frames = tools::RegistrationRequest(name).ToFramedString() + bytes;
  ASSERT_TRUE(raw.WriteAll(frames.data(), static_cast<int>(frames.size())));
  EXPECT_TRUE(run.WaitForOutput("router", expect, 30000)) << run.Output("router").substr(0, 4000);
  raw.Close();
  ASSERT_TRUE(run.WaitForOutput("router", "closed (" + name + ")"));
}

// What the router makes of a route taken over, and how its log quotes what it is sent: a
// route whose new holder goes falls back to the connection that held it before; junk is one
// escaped line per run, long messages and runs are quoted in part with their full size.
TEST(ToolsTest, RouterFallsBackToTheEarlierHolderAndKeepsItsLogReadable) {
  ASSERT_TRUE(plat::StartSockets().ok());
  SystemRun run;
  const std::string address = run.StartRouter("router");
  ASSERT_FALSE(address.empty());
  ASSERT_TRUE(run.StartWatcher("first", "Business_Twice", address, "router"));
  ASSERT_TRUE(
      run.Start("second", "bus-send",
                {"--addr", address, "--name", "Business_Twice", "--listen", "--count", "1"}));
  ASSERT_TRUE(run.WaitForRegistration("router", "Business_Twice", 10000, 2));
  RunCases(run,
           {{"bus-send",
             {"--addr", address, "--json", R"({"Receiver":"Business_Twice","Parameter":"one"})"},
             0,
             ""}},
           "to-second");
  int code = -1;
  ASSERT_TRUE(run.WaitExit("second", 20000, &code)) << run.Output("second");
  EXPECT_EQ(code, 0);
  // "#3 closed (Business_Twice); Business_Twice goes to #2 again"
  ASSERT_TRUE(run.WaitForOutput("router", "; Business_Twice goes to #")) << run.Output("router");
  RunCases(run,
           {{"bus-send",
             {"--addr", address, "--json", R"({"Receiver":"Business_Twice","Parameter":"two"})"},
             0,
             ""}},
           "to-first");
  ASSERT_TRUE(run.WaitForOutput("first", R"("Parameter":"two")")) << run.Output("router");
  EXPECT_EQ(run.Output("first").find(R"("Parameter":"one")"), std::string::npos);
  EXPECT_NE(run.Output("second").find(R"("Parameter":"one")"), std::string::npos);

  Package large;
  large.Root()["Receiver"] = "Nobody";
  large.Root()["Parameter"] = std::string(5 * 1024 * 1024, 'x');
  const std::string large_size = std::to_string(large.ToString().size());
  // A length of eight digits, followed by ten million bytes: all junk, however it arrives.
  const std::string too_long = "\n10000000\n" + std::string(10000000, 'y');
  struct RawCase {
    const char* name;
    std::string bytes;
    std::string line;  // a part of the router's line about them
  } cases[] = {
      {"Business_Escapes", "\x1b[31mred\r\n" + Package().ToFramedString(),
       R"((Business_Escapes): 9 bytes that belong to no frame skipped: \x1b[31mred\r)"},
      {"Business_Large", large.ToFramedString(),
       "...[" + large_size + " bytes in all]  [no route; dropped]"},
      {"Business_Junk", too_long, "yyyy...["},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.name);
    SendRaw(run, address, c.name, c.bytes, c.line);
  }
  const std::string log = run.Output("router");
  std::size_t junk = 0;
  for (std::size_t size : SkippedRuns(log, "Business_Junk")) junk += size;
  EXPECT_EQ(junk, too_long.size());
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LT(line.size(), tools::kLogMessageLimit + 200) << line.substr(0, 300);
  }
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find("Discarded packet data"), std::string::npos);
  plat::EndSockets();
}

// bus-send as a person meets it: in a pipe it prints one message per line and ends as soon as
// the reader goes; Ctrl-C ends a --listen without --count as planned, and cuts short a wait
// for an answer or for the --count messages, which says so and exits as interrupted.
TEST(ToolsTest, SenderPrintsLinesToAPipeAndSaysWhenItWasInterrupted) {
  SystemRun run;
  const std::string address = run.StartRouter("router");
  ASSERT_FALSE(address.empty());
  ASSERT_TRUE(run.StartPiped("piped", "bus-send",
                             {"--addr", address, "--name", "Business_Pipe", "--listen"}));
  ASSERT_TRUE(run.WaitForRegistration("router", "Business_Pipe"));
  RunCases(run,
           {{"bus-send",
             {"--addr", address, "--json", R"({"Receiver":"Business_Pipe","Parameter":{"n":1}})"},
             0,
             ""},
            {"bus-send",
             {"--addr", address, "--json", R"({"Receiver":"Business_Pipe","Parameter":[2]})"},
             0,
             ""}},
           "to-pipe");
  std::vector<std::string> lines;
  ASSERT_TRUE(run.ReadLines("piped", 2, 20000, &lines)) << run.Output("piped");
  EXPECT_NE(lines[0].find(R"("Parameter":{"n":1})"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("Parameter":[2])"), std::string::npos) << lines[1];
  // `| head -2`: the reader goes, and so does bus-send, without waiting for another message.
  run.ClosePipe("piped");
  int code = -1;
  ASSERT_TRUE(run.WaitExit("piped", 20000, &code)) << "still running with nobody reading";
  EXPECT_EQ(code, 0) << run.Output("piped");

  ASSERT_TRUE(run.StartWatcher("silent", "Business_Silent", address, "router"));
  struct EndCase {
    const char* label;
    std::vector<std::string> arguments;
    std::string ready;  // what the router logs once the program waits as intended
    int code;
    std::string says;
  } cases[] = {
      {"waiting",
       {"--name", "Asker", "--wait", "--timeout", "600", "--json",
        R"({"Receiver":"Business_Silent"})"},
       "Asker -> Business_Silent",
       130,
       "interrupted while waiting for the answer to SEQ"},
      {"counting",
       {"--name", "Business_Counted", "--listen", "--count", "2"},
       "registered as Business_Counted",
       130,
       "interrupted after 0 of 2 message(s)"},
      {"listening",
       {"--name", "Business_Open", "--listen"},
       "registered as Business_Open",
       0,
       "listening as Business_Open"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> arguments{"--addr", address};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    ASSERT_TRUE(run.Start(c.label, "bus-send", arguments));
    ASSERT_TRUE(run.WaitForOutput("router", c.ready)) << run.Output("router");
    ASSERT_TRUE(run.Stop(c.label, 10000, &code)) << run.Output(c.label);
    EXPECT_EQ(code, c.code) << run.Output(c.label);
    EXPECT_NE(run.Output(c.label).find(c.says), std::string::npos) << run.Output(c.label);
    EXPECT_EQ(run.Output(c.label).find("no answer"), std::string::npos) << run.Output(c.label);
  }
}

// pagegate-host tells a person, at any log level, what its module's connection waits for and
// what becomes of it, in words: an address file still to come, the router reached, lost, and
// refused; and it writes none of the module's info lines at warn.
TEST(ToolsTest, HostSaysHowItsConnectionFares) {
  ASSERT_TRUE(plat::StartSockets().ok());
  RefusingPort refusing;
  ASSERT_NE(refusing.Port(), 0);
  const std::string nobody = "tcp://127.0.0.1:" + std::to_string(refusing.Port());
  SystemRun run;
  const std::string file = run.AddressFile();
  ASSERT_TRUE(run.Start("refused", "pagegate-host", {"--addr", nobody, "--log-level", "warn"}));
  ASSERT_TRUE(
      run.Start("host", "pagegate-host", {"--addr", "sock://" + file, "--log-level", "warn"}));
  std::string address;
  struct Step {
    const char* label;  // whose output
    std::function<void()> action;
    std::function<std::string()> says;
  } steps[] = {
      {"refused", [] {}, [&] { return "pagegate-host: cannot connect to " + nobody + ": "; }},
      {"refused", [] {}, [] { return std::string("; trying again every second"); }},
      {"host", [] {}, [&] { return "pagegate-host: waiting for the address file " + file; }},
      {"host", [&] { address = run.StartRouter("router"); },
       [&] { return "pagegate-host: connected to " + address + " (from " + file + ")"; }},
      {"host",
       [&] {
         int code = -1;
         ASSERT_TRUE(run.Stop("router", 10000, &code));
         EXPECT_EQ(code, 0);
       },
       [] { return std::string("pagegate-host: connection lost ("); }},
      {"host", [] {}, [] { return std::string("); reconnecting"); }},
  };
  for (const Step& step : steps) {
    step.action();
    const std::string says = step.says();
    SCOPED_TRACE(says);
    ASSERT_TRUE(run.WaitForOutput(step.label, says, 20000)) << run.Output(step.label);
  }
  // One line for the refusals, however many attempts there were.
  EXPECT_EQ(Occurrences(run.Output("refused"), "cannot connect to"), 1) << run.Output("refused");
  for (const char* label : {"refused", "host"}) {
    EXPECT_EQ(run.Output(label).find(" INFO "), std::string::npos) << run.Output(label);
  }
  plat::EndSockets();
}

}  // namespace
}  // namespace Tavrin::test
