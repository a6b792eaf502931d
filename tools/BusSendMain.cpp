// bus-send: joins the bus under an app name to send one message (and wait for its answer), or
// to watch what arrives for that name and print each message for a person to read.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/Clock.h"
#include "platform/Signal.h"
#include "platform/Socket.h"
#include "tools/BusLink.h"
#include "tools/CommandLine.h"
#include "tools/RouteMonitor.h"
#include "tools/RouteTable.h"

namespace Tavrin::tools {
namespace {

constexpr int kPollMs = 200;
constexpr char kDefaultName[] = "BusSend";

void Say(const std::string& text) {
  std::fprintf(stderr, "bus-send: %s\n", text.c_str());
  std::fflush(stderr);
}

void Print(const Package& message) {
  std::printf("%s\n\n", PrettyJson(message.Root()).c_str());
  std::fflush(stdout);
}

// Reads the message to send from --json or --file; kExitOk or the code to exit with.
int ReadMessage(const CommandLine& options, Package* message) {
  std::string text = options.Value("json");
  std::string origin = "--json";
  if (options.Has("file")) {
    origin = options.Value("file");
    std::ifstream file(origin, std::ios::binary);
    if (!file) {
      Say("cannot read " + origin);
      return kExitBadMessage;
    }
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
  }
  ParseResult parsed = message->Parse(text);
  if (!parsed.ok) {
    Say("the message in " + origin + " is not JSON: " + parsed.errors);
    return kExitBadMessage;
  }
  const Json::Value& root = message->Root();
  if (!root.isObject()) {
    Say("the message in " + origin + " is not a JSON object");
    return kExitBadMessage;
  }
  // The answer is found by its "Sequence", which therefore has to be a text.
  if (options.Has("wait") && root.isMember("Sequence") && !root["Sequence"].isString()) {
    Say("with --wait, \"Sequence\" in " + origin + " must be a string");
    return kExitBadMessage;
  }
  return kExitOk;
}

int SendOne(const CommandLine& options, BusClient* bus, const std::string& name, int timeout_s,
            Package message) {
  CompleteRequest(name, &message);
  const bool wait = options.Has("wait");
  if (wait && !message.Root().isMember("NeedResponse")) message.Root()["NeedResponse"] = true;
  if (!bus->Send(message)) {
    Say("the router closed the connection");
    return kExitFailed;
  }
  if (!wait) return kExitOk;
  const std::string sequence = TextMember(message.Root(), "Sequence");
  const std::uint64_t deadline = plat::TickCount64() + static_cast<std::uint64_t>(timeout_s) * 1000;
  while (plat::TickCount64() < deadline && !plat::StopRequested()) {
    Package received;
    bool closed = false;
    if (!bus->Receive(kPollMs, &received, &closed)) {
      if (closed) {
        Say("the router closed the connection before the answer came");
        return kExitFailed;
      }
      continue;
    }
    // Other apps' messages may carry members of any type; each is read as text or not at all.
    const Json::Value& root = received.Root();
    if (TextMember(root, "MsgType") != "Response" || TextMember(root, "Sequence") != sequence) {
      continue;  // another app's message to this name; not the answer
    }
    Print(received);
    return TextMember(root, "Result") == "Success" ? kExitOk : kExitFailureResponse;
  }
  Say("no answer to " + sequence + " within " + std::to_string(timeout_s) + " s");
  return kExitFailed;
}

int Listen(const CommandLine& options, BusClient* bus, std::int64_t count, int timeout_s) {
  const bool answer = options.Has("answer");
  const std::uint64_t deadline =
      timeout_s > 0 ? plat::TickCount64() + static_cast<std::uint64_t>(timeout_s) * 1000 : 0;
  std::int64_t seen = 0;
  while (!plat::StopRequested() && (count == 0 || seen < count)) {
    if (deadline != 0 && plat::TickCount64() >= deadline) {
      Say("time is up after " + std::to_string(seen) + " message(s)");
      return count == 0 ? kExitOk : kExitFailed;
    }
    Package received;
    bool closed = false;
    if (!bus->Receive(kPollMs, &received, &closed)) {
      if (closed) {
        Say("the router closed the connection");
        return kExitFailed;
      }
      continue;
    }
    ++seen;
    Print(received);
    const Json::Value& root = received.Root();
    if (answer && TextMember(root, "MsgType") == "Request" && root["NeedResponse"].isBool() &&
        root["NeedResponse"].asBool()) {
      bus->Send(MakeAnswer(received, ""));
    }
  }
  return kExitOk;
}

// Prints the router's traffic, one line per routed message, until Ctrl-C or the router goes.
int Monitor(BusClient* bus) {
  while (!plat::StopRequested()) {
    Package received;
    bool closed = false;
    if (!bus->Receive(kPollMs, &received, &closed)) {
      if (closed) {
        Say("the router closed the connection");
        return kExitFailed;
      }
      continue;
    }
    const std::string line = TrafficLine(received);
    if (line.empty()) continue;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  return kExitOk;
}

CommandLine SendOptions() {
  return CommandLine(
      "bus-send",
      "joins the bus as an app to send one message, or to print every message that arrives",
      {{"addr", "ADDRESS", "the router's address: tcp://127.0.0.1:PORT or sock://FILE (required)"},
       {"name", "NAME", "the route name to register under (default BusSend)"},
       {"json", "TEXT",
        "send this JSON object (\"Sender\", \"Sequence\", \"SessionId\" and "
        "\"MsgType\" are filled in when absent)"},
       {"file", "FILE", "send the JSON object in FILE"},
       {"wait", "", "wait for the answer (sets \"NeedResponse\" when absent) and print it"},
       {"listen", "", "print every message that arrives, until Ctrl-C"},
       {"monitor", "",
        "print every message the router routes, one line each (time, from, to, kind, JSON), "
        "until Ctrl-C; takes no route"},
       {"count", "N", "with --listen: exit after N messages"},
       {"answer", "", "with --listen: answer requests that ask for it with \"Success\""},
       {"timeout", "SECONDS",
        "how long to wait: for the answer (default 5), for --listen messages (default: no "
        "limit), for a sock:// address file (default 5)"}});
}

struct Limits {
  std::int64_t timeout_s = 0;  // 0: none (--listen)
  std::int64_t count = 0;      // 0: no limit
};

// Checks the command line; kExitOk to go on, else the code to exit with.
int CheckOptions(const CommandLine& options, Limits* limits) {
  const int modes =
      options.Has("json") + options.Has("file") + options.Has("listen") + options.Has("monitor");
  if (!options.Has("addr") || modes != 1) {
    Say("give --addr and exactly one of --json, --file, --listen or --monitor (see --help)");
    return kExitUsage;
  }
  if ((options.Has("timeout") &&
       !ParseNumber(options.Value("timeout"), 0, 86400, &limits->timeout_s)) ||
      (options.Has("count") &&
       !ParseNumber(options.Value("count"), 1, 1000000000, &limits->count))) {
    Say("--timeout and --count need whole numbers (see --help)");
    return kExitUsage;
  }
  if (!options.Has("timeout") && !options.Has("listen")) limits->timeout_s = 5;
  // A well-formed address where nobody listens is found out when joining (kExitUnreachable).
  std::string error;
  if (!IsRouterAddress(options.Value("addr"), &error)) {
    Say("--addr is malformed: " + error);
    return kExitUsage;
  }
  const std::string name = options.Value("name", kDefaultName);
  if (!IsRouteName(name)) {
    Say("--name '" + name + "' is no route name: it may not be empty, \"Platform\" or \"All\"");
    return kExitUsage;
  }
  return kExitOk;
}

int Run(int argc, char** argv) {
  CommandLine options = SendOptions();
  if (int code = kExitOk; !options.ParseOrFinish(argc, argv, &code)) return code;
  Limits limits;
  if (int code = CheckOptions(options, &limits); code != kExitOk) return code;
  // The message is read before joining, so that a bad one never reaches the bus.
  Package message;
  const bool monitor = options.Has("monitor");
  if (!options.Has("listen") && !monitor) {
    if (int code = ReadMessage(options, &message); code != kExitOk) return code;
  }
  if (!plat::StartSockets().ok() || !plat::CatchStopRequests()) {
    Say("cannot start sockets or catch Ctrl-C");
    return kExitFailed;
  }
  const std::string name = options.Value("name", kDefaultName);
  const int timeout_s = static_cast<int>(limits.timeout_s);
  BusClient bus;
  std::string error;
  const Package registration = monitor ? MonitorRequest(name) : RegistrationRequest(name);
  if (!bus.JoinWith(options.Value("addr"), registration, (timeout_s > 0 ? timeout_s : 5) * 1000,
                    &error)) {
    Say(error);
    return kExitUnreachable;
  }
  int code;
  if (monitor) {
    Say("monitoring the traffic of " + options.Value("addr"));
    code = Monitor(&bus);
  } else if (options.Has("listen")) {
    Say("listening as " + name + " on " + options.Value("addr"));
    code = Listen(options, &bus, limits.count, timeout_s);
  } else {
    code = SendOne(options, &bus, name, timeout_s, message);
  }
  bus.Close();
  plat::EndSockets();
  return code;
}

}  // namespace
}  // namespace Tavrin::tools

int main(int argc, char** argv) { return Tavrin::tools::Run(argc, argv); }
