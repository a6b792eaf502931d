// pagegate-host: loads the PageGate business module and runs it as the appliance's host does:
// StartPlugin(name, addr), then nothing until Ctrl-C or a termination request, then
// StopPlugin() and unloading. The conf folder with the plugin's script sits next to this
// program.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "framework/transport/ChannelAddress.h"
#include "platform/Module.h"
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

CommandLine HostOptions() {
  return CommandLine(
      "pagegate-host",
      "loads the PageGate business module, starts it on the bus and stops it on Ctrl-C",
      {{"addr", "ADDRESS", "the router's address: tcp://127.0.0.1:PORT or sock://FILE (required)"},
       {"name", "NAME", "the plugin's bus name (default Business_PageGate)"},
       {"module", "PATH", "the module to load (default: the one beside this program)"},
       {"log-level", "LEVEL",
        "trace, debug, info, warn, error or off (default: LOGLIBRARY_LEVEL, else info)"}});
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

  start(name.data(), addr.data());
  Say("started " + name_text + " on " + addr_text + " from " + path + "; Ctrl-C stops it");
  plat::WaitForStopRequest(0xFFFFFFFFu);
  Say("stopping");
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
