// bus-send: joins the bus under an app name to send one message (and wait for its answer), or
// to watch what arrives for that name and print each message: indented for a person at a
// terminal, one message per line for a pipe or a file.

#include <json/reader.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/Clock.h"
#include "platform/Console.h"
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

// Whether messages are printed indented over several lines (else one per line); set once in
// Run from --format or from what standard output is.
bool g_pretty = false;

// Prints one message; false when standard output is gone (a closed pipe, a full disk).
bool Print(const Package& message) {
  if (g_pretty) {
    std::printf("%s\n\n", PrettyJson(message.Root()).c_str());
  } else {
    std::printf("%s\n", message.ToString().c_str());
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

// The content of the file `path`; false with the system's reason in *error.
bool ReadFile(const std::string& path, std::string* text, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  char block[65536];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, file)) > 0) text->append(block, n);
  const bool failed = std::ferror(file) != 0;
  const int reason = errno;
  std::fclose(file);
  if (failed) *error = std::strerror(reason);
  return !failed;
}

// A reader's report, which may run over lines, as one line.
std::string Flatten(const std::string& report) {
  std::string line;
  for (char c : report) {
    if (c == '\n' || c == '\r') c = ' ';
    if (c == ' ' && (line.empty() || line.back() == ' ')) continue;
    line += c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// Why `text`, which parsed as JSON, holds more than one value; empty when it does not.
std::string TextAfterTheValue(const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return std::string();
  return errors.empty() ? std::string("more follows the JSON object") : errors;
}

// Reads the message to send from --json or --file and completes it as it will be sent;
// kExitOk or the code to exit with.
int ReadMessage(const CommandLine& options, Package* message) {
  std::string text = options.Value("json");
  std::string origin = "--json";
  if (options.Has("file")) {
    origin = options.Value("file");
    text.clear();
    std::string error;
    if (!ReadFile(origin, &text, &error)) {
      Say("cannot read " + origin + ": " + error);
      return kExitBadMessage;
    }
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
  if (const std::string extra = TextAfterTheValue(text); !extra.empty()) {
    Say("the message in " + origin + " is more than one JSON object: " + Flatten(extra));
    return kExitBadMessage;
  }
  // The answer is found by its "Sequence", which therefore has to be a text.
  if (options.Has("wait") && root.isMember("Sequence") && !root["Sequence"].isString()) {
    Say("with --wait, \"Sequence\" in " + origin + " must be a string");
    return kExitBadMessage;
  }
  CompleteRequest(options.Value("name", kDefaultName), message);
  if (options.Has("wait") && !root.isMember("NeedResponse")) message->Root()["NeedResponse"] = true;
  // The router could not cut a larger payload out of the stream; it would skip it as junk.
  const std::size_t size = message->ToString().size();
  if (size > kLargestPayload) {
    Say("the message in " + origin + " is " + std::to_string(size) +
        " bytes long as sent; a frame of the bus carries at most " +
        std::to_string(kLargestPayload) + " bytes");
    return kExitBadMessage;
  }
  return kExitOk;
}

int SendOne(const CommandLine& options, BusClient* bus, int timeout_s, const Package& message) {
  const bool wait = options.Has("wait");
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
  if (plat::StopRequested()) {
    Say("interrupted while waiting for the answer to " + sequence);
    return kExitInterrupted;
  }
  Say("no answer to " + sequence + " within " + std::to_string(timeout_s) + " s");
  return kExitFailed;
}

// What one poll of a printing loop (--listen, --monitor) brought.
enum class Arrival { kMessage, kNothing, kEnd };

// Waits one poll for the next message into *received. kEnd, with the exit code in *code, when
// the program is done: whoever read its output has gone (`| head -1`: nothing more is wanted),
// or the router closed the connection.
Arrival NextMessage(BusClient* bus, Package* received, int* code) {
  if (plat::OutputClosed()) {
    *code = kExitOk;
    return Arrival::kEnd;
  }
  bool closed = false;
  if (bus->Receive(kPollMs, received, &closed)) return Arrival::kMessage;
  if (!closed) return Arrival::kNothing;
  Say("the router closed the connection");
  *code = kExitFailed;
  return Arrival::kEnd;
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
    int code = kExitOk;
    const Arrival arrival = NextMessage(bus, &received, &code);
    if (arrival == Arrival::kEnd) return code;
    if (arrival == Arrival::kNothing) continue;
    ++seen;
    if (!Print(received)) return kExitOk;
    const Json::Value& root = received.Root();
    if (answer && TextMember(root, "MsgType") == "Request" && root["NeedResponse"].isBool() &&
        root["NeedResponse"].asBool()) {
      bus->Send(MakeAnswer(received, ""));
    }
  }
  // Ctrl-C is how a --listen without --count ends; with --count it cuts the work short.
  if (plat::StopRequested() && count != 0 && seen < count) {
    Say("interrupted after " + std::to_string(seen) + " of " + std::to_string(count) +
        " message(s)");
    return kExitInterrupted;
  }
  return kExitOk;
}

// Prints the router's traffic, one line per routed message, until Ctrl-C or the router goes.
int Monitor(BusClient* bus) {
  while (!plat::StopRequested()) {
    Package received;
    int code = kExitOk;
    const Arrival arrival = NextMessage(bus, &received, &code);
    if (arrival == Arrival::kEnd) return code;
    if (arrival == Arrival::kNothing) continue;
    const std::string line = TrafficLine(received);
    if (line.empty()) continue;
    std::printf("%s\n", line.c_str());
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return kExitOk;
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
        "limit), for a sock:// address file (default 5)"},
       {"format", "FORMAT",
        "how messages are printed: pretty (indented) or line (one per line); default: pretty "
        "on a terminal, else line"}},
      "Give --addr and one of --json, --file, --listen or --monitor. --wait goes with --json\n"
      "or --file; --count and --answer go with --listen; --name and --timeout go with all,\n"
      "--format with all but --monitor, whose lines are always one per message.\n"
      "A message larger than a frame carries (" +
          std::to_string(kLargestPayload) +
          " bytes) is refused. --listen and\n"
          "--monitor end with 0 on Ctrl-C, and at once when the program reading their\n"
          "output goes.\n"
          "\nExit codes: 0 sent (--wait: the answer said \"Success\"; --listen, --monitor:\n"
          "ended), 1 no answer in time, the connection lost or --count not reached in time,\n"
          "2 bad command line, 3 no router at the address, 4 the message cannot be sent (not\n"
          "one JSON object, too large, its file unreadable), 5 the answer said \"Failure\",\n"
          "130 interrupted by Ctrl-C while waiting for the answer or for the --count messages.\n");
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
  if (options.Has("monitor") && options.Has("wait")) {
    Say("--wait goes with --json or --file, not with --monitor (see --help)");
    return kExitUsage;
  }
  if (options.Has("listen") && options.Has("wait")) {
    Say("--wait goes with --json or --file, not with --listen (see --help)");
    return kExitUsage;
  }
  for (const char* listen_only : {"count", "answer"}) {
    if (options.Has(listen_only) && !options.Has("listen")) {
      Say(std::string("--") + listen_only + " goes with --listen only (see --help)");
      return kExitUsage;
    }
  }
  if (options.Has("timeout") &&
      !ParseNumber(options.Value("timeout"), 1, 86400, &limits->timeout_s)) {
    Say("--timeout needs a whole number of seconds from 1 to 86400, not '" +
        options.Value("timeout") + "'");
    return kExitUsage;
  }
  if (options.Has("count") && !ParseNumber(options.Value("count"), 1, 1000000000, &limits->count)) {
    Say("--count needs a positive whole number, not '" + options.Value("count") + "'");
    return kExitUsage;
  }
  if (options.Has("format") && options.Value("format") != "pretty" &&
      options.Value("format") != "line") {
    Say("--format is pretty or line, not '" + options.Value("format") + "'");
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
  plat::IgnoreBrokenPipe();
  g_pretty = options.Has("format") ? options.Value("format") == "pretty" : plat::OutputIsTerminal();
  const std::string name = options.Value("name", kDefaultName);
  const int timeout_s = static_cast<int>(limits.timeout_s);
  BusClient bus;
  std::string error;
  const Package registration = monitor ? MonitorRequest(name) : RegistrationRequest(name);
  if (!bus.JoinWith(options.Value("addr"), registration, (timeout_s > 0 ? timeout_s : 5) * 1000,
                    &error)) {
    if (plat::StopRequested()) {
      Say("interrupted while joining the bus");
      return kExitInterrupted;
    }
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
    code = SendOne(options, &bus, timeout_s, message);
  }
  bus.Close();
  plat::EndSockets();
  return code;
}

}  // namespace
}  // namespace Tavrin::tools

int main(int argc, char** argv) { return Tavrin::tools::Run(argc, argv); }
