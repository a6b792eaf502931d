// pagegate-host: loads the PageGate business module and runs it as the appliance's host does:
// StartPlugin(name, addr), then nothing until Ctrl-C or a termination request, then
// StopPlugin() and unloading. The conf folder with the plugin's script sits next to this
// program. The host also tells a person, on standard error, how the module's connection to
// the router fares; it learns that from the module's own log lines, which it watches through
// the host log library (which it owns).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/transport/ChannelAddress.h"
#include "hostlog/Log4.h"
#include "platform/Module.h"
#include "platform/Mutex.h"
#include "platform/Process.h"
#include "platform/Signal.h"
#include "plugin/PageGateBusiness.h"
#include "tools/CommandLine.h"
#include "tools/RouteTable.h"

namespace Tavrin::tools {
namespace {

constexpr char kDefaultName[] = "Business_PageGate";

void Say(const std::string& text) {
  std::fprintf(stderr, "pagegate-host: %s\n", text.c_str());
  std::fflush(stderr);
}

// The number after `key` ("LastErr=") in a log message; -1 when there is none.
long NumberAfter(const std::string& message, const char* key) {
  const std::size_t at = message.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(message.c_str() + at + std::strlen(key), nullptr, 10);
}

// Follows the module's connection through its log lines and says what becomes of it. The
// module's transport writes fixed texts: at info "Channel ... connected." and "Client Channel
// ... disconnected."; at error "Connect error: ...|LastErr=N", "ConnectEx() failed: N",
// "WSARecv() failed: N" and "Recv socket error: return=R|SockAlive=A|BytesTransfered=B|
// LastErr=N". Info lines are
// watched only while the connection is not up, so that a host at warn level formats none of
// the module's per-message info lines in the steady state; every loss of a connection comes
// with an error line first, which lowers the watch again.
class ConnectionWatch : public LogObserver {
 public:
  explicit ConnectionWatch(std::string address) : address_(std::move(address)) {
    const AddressInfo info = ParseAddress(address_);
    if (info.kind == 2) file_ = info.V1;
  }

  // Starts watching, before the module starts.
  void Start() {
    Log4* log = Log4::Instance();
    if (log == nullptr) return;
    log->SetObserver(this);
    log->SetWatchLevel(LogLevel::kInfo);
  }

  // Says what the module waits for, unless something has been said about it already.
  void Announce() {
    plat::MutexLock lock(mutex_);
    if (!connected_ && said_failure_.empty()) SayWhereItConnects();
  }

  void Stop() {
    if (Log4* log = Log4::Instance()) {
      log->SetObserver(nullptr);
      log->SetWatchLevel(LogLevel::kOff);
    }
  }

  void OnLog(LogLevel level, const char* /*file*/, const char* function, int /*line*/,
             const char* text) override {
    // Every line written passes here (at info, two for each request the module answers), and
    // only these are looked at.
    const bool status = level == LogLevel::kInfo &&
                        std::strcmp(function, "Tavrin::TransChannelPrivate::ChangeStatus") == 0;
    if (!status && level != LogLevel::kError) return;
    const std::string message = text;
    plat::MutexLock lock(mutex_);
    if (status) {
      if (message.rfind("Channel ", 0) == 0 && EndsWith(message, " connected.")) {
        Say("connected to " + Target());
        connected_ = true;
        said_failure_.clear();
        // Only error lines matter until the connection is lost.
        Log4::Instance()->SetWatchLevel(LogLevel::kError);
      } else if (message.rfind("Client Channel ", 0) == 0 && EndsWith(message, " disconnected.") &&
                 connected_) {
        Lost("");
      }
      return;
    }
    if (message.rfind("Recv socket error:", 0) == 0 && connected_) {
      const long error = NumberAfter(message, "LastErr=");
      const bool closed =
          NumberAfter(message, "return=") == 1 && NumberAfter(message, "BytesTransfered=") == 0;
      Lost(closed || error <= 0 ? "the router closed it" : plat::ErrorText(error));
    } else if (message.rfind("WSARecv() failed:", 0) == 0 && connected_) {
      Lost(plat::ErrorText(NumberAfter(message, "failed: ")));
    } else if (message.rfind("Connect error:", 0) == 0) {
      Failed(plat::ErrorText(NumberAfter(message, "LastErr=")));
    } else if (message.rfind("ConnectEx() failed:", 0) == 0) {
      Failed(plat::ErrorText(NumberAfter(message, "failed: ")));
    }
  }

  void OnTrace(bool, const char*, const char*, int, const char*) override {}

 private:
  static bool EndsWith(const std::string& text, const char* end) {
    const std::size_t n = std::strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
  }

  // The tcp:// address the module reaches: the one given, or the one in the address file.
  std::string Target() const {
    if (file_.empty()) return address_;
    const std::string word = ReadFirstWord(file_);
    return (ParseAddress(word).kind == 1 ? word : std::string("the router")) + " (from " + file_ +
           ")";
  }

  void SayWhereItConnects() {
    if (!file_.empty() && ParseAddress(ReadFirstWord(file_)).kind != 1) {
      Say("waiting for the address file " + file_ + " to hold the router's tcp:// address");
    } else {
      Say("connecting to " + Target());
    }
  }

  void Lost(const std::string& reason) TAVRIN_REQUIRES(mutex_) {
    connected_ = false;
    Log4::Instance()->SetWatchLevel(LogLevel::kInfo);
    Say("connection lost" + (reason.empty() ? std::string() : " (" + reason + ")") +
        "; reconnecting");
    SayWhereItConnects();
  }

  // A failed attempt; the module tries again every second, and the same reason is said once.
  void Failed(const std::string& reason) TAVRIN_REQUIRES(mutex_) {
    if (reason == said_failure_) return;
    said_failure_ = reason;
    Say("cannot connect to " + Target() + ": " + reason + "; trying again every second");
  }

  const std::string address_;
  std::string file_;  // the address file of a sock:// address
  plat::Mutex mutex_;
  bool connected_ TAVRIN_GUARDED_BY(mutex_) = false;
  std::string said_failure_ TAVRIN_GUARDED_BY(mutex_);  // the reason of the last failure said
};

CommandLine HostOptions() {
  return CommandLine(
      "pagegate-host",
      "loads the PageGate business module, starts it on the bus and stops it on Ctrl-C",
      {{"addr", "ADDRESS", "the router's address: tcp://127.0.0.1:PORT or sock://FILE (required)"},
       {"name", "NAME", "the plugin's bus name (default Business_PageGate)"},
       {"module", "PATH", "the module to load (default: the one beside this program)"},
       {"log-level", "LEVEL",
        "the module's log level: trace, debug, info, warn, error or off (default: "
        "LOGLIBRARY_LEVEL, else info)"}},
      "The plugin's script, Script_PageGate.lua, is read from the folder conf beside this\n"
      "program. The module's log goes to standard error; the environment sets it up:\n"
      "  LOGLIBRARY_LEVEL   the level, as --log-level (which wins)\n"
      "  LOGLIBRARY_FILE    append the log to this file instead\n"
      "  LOGLIBRARY_PORTS   FIRST-LAST: the local ports the module's connection binds, in turn\n"
      "Lines starting \"pagegate-host:\" on standard error say how the connection to the\n"
      "router fares, at any level. A router that is not there is waited for: the module\n"
      "tries again every second until Ctrl-C.\n"
      "\nExit codes: 0 stopped by Ctrl-C, 1 cannot catch Ctrl-C, 2 bad command line, 3 the\n"
      "module cannot be loaded or lacks its exports.\n");
}

// Checks the command line; kExitOk to go on, else the code to exit with.
int CheckOptions(const CommandLine& options) {
  if (!options.Has("addr")) {
    Say("--addr is required (see --help)");
    return kExitUsage;
  }
  // The module reads the address with this parser and gives up on one it cannot read; the
  // router closes a connection that registers under a name that is no route.
  const std::string addr = options.Value("addr");
  if (ParseAddress(addr).kind == 0) {
    Say("--addr '" + addr + "' is malformed: give tcp://A.B.C.D:PORT or sock://FILE");
    return kExitUsage;
  }
  const std::string route = options.Value("name", kDefaultName);
  if (!IsRouteName(route)) {
    Say("--name '" + route + "' is no route name: it may not be empty, \"Platform\" or \"All\"");
    return kExitUsage;
  }
  const std::string level = options.Value("log-level");
  if (!level.empty()) {
    static const char* const kLevels[] = {"trace", "debug", "info", "warn", "error", "off"};
    bool known = false;
    for (const char* name : kLevels) known = known || level == name;
    if (!known) {
      Say("--log-level must be trace, debug, info, warn, error or off, not '" + level + "'");
      return kExitUsage;
    }
  }
  return kExitOk;
}

// Loads the module, runs the plugin until a stop request, stops it and unloads the module.
int RunModule(const std::string& path, const std::string& name_text, const std::string& addr_text) {
  std::string error;
  std::unique_ptr<plat::Module> module = plat::Module::Load(path, &error);
  if (!module) {
    Say("cannot load " + path + ": " + error);
    return kExitUnreachable;
  }
  auto start = reinterpret_cast<StartPluginFunction>(module->Symbol("StartPlugin"));
  auto stop = reinterpret_cast<StopPluginFunction>(module->Symbol("StopPlugin"));
  if (start == nullptr || stop == nullptr) {
    Say(path + " does not export StartPlugin and StopPlugin");
    return kExitUnreachable;
  }
  // The exports take writable buffers; the module copies them during the call.
  std::vector<char> name(name_text.begin(), name_text.end());
  std::vector<char> addr(addr_text.begin(), addr_text.end());
  name.push_back('\0');
  addr.push_back('\0');

  ConnectionWatch watch(addr_text);
  watch.Start();
  start(name.data(), addr.data());
  Say("started " + name_text + " on " + addr_text + " from " + path + "; Ctrl-C stops it");
  watch.Announce();
  plat::WaitForStopRequest(0xFFFFFFFFu);
  Say("stopping");
  // What the module says while it stops is no news about its connection.
  watch.Stop();
  stop();
  module.reset();
  Say("stopped");
  return kExitOk;
}

int Run(int argc, char** argv) {
  CommandLine options = HostOptions();
  if (int code = kExitOk; !options.ParseOrFinish(argc, argv, &code)) return code;
  if (int code = CheckOptions(options); code != kExitOk) return code;
  // The host library reads its level when the module first logs.
  const std::string level = options.Value("log-level");
  if (!level.empty()) plat::SetEnv("LOGLIBRARY_LEVEL", level.c_str());
  if (!plat::CatchStopRequests()) {
    Say("cannot catch Ctrl-C");
    return kExitFailed;
  }
  const std::string beside = plat::JoinPath(plat::ParentFolder(plat::ExecutablePath()),
                                            plat::Module::FileName("PageGateBusiness"));
  return RunModule(options.Value("module", beside), options.Value("name", kDefaultName),
                   options.Value("addr"));
}

}  // namespace
}  // namespace Tavrin::tools

int main(int argc, char** argv) { return Tavrin::tools::Run(argc, argv); }
