// host-standin: a host process as an appliance's may be, for the tests of the module's binding
// to LogLibrary. It loads the libraries named by --preload first, by plain name as a host
// does (LoadLibraryA("libgcc_s_dw2-1.dll"), LoadLibraryA("LogLibrary.dll"); dlopen on posix),
// then the module beside it, calls StartPlugin(name, addr), waits for a stop request, calls
// StopPlugin and unloads the module. It links no LogLibrary of its own. Afterwards it prints
// what the LogLibrary in the process counted, when that library counts (the MSVC stand-in):
//
//   host-standin: counts instance=... lines=... ; name=<...> addr=<...>
//
// Exit code 0 when every step worked, 1 otherwise.
//
//   host-standin --addr ADDRESS [--name NAME] [--preload FILE]...

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/Module.h"
#include "platform/Process.h"
#include "platform/Signal.h"

namespace {

using StartFunction = int (*)(char*, char*);
using StopFunction = int (*)();
using CountsFunction = void (*)(long* counts, int size, const char** name, const char** addr);

void Say(const std::string& text) {
  std::fprintf(stderr, "host-standin: %s\n", text.c_str());
  std::fflush(stderr);
}

// The order of the MSVC stand-in's figures.
const char* const kCountNames[] = {
    "instance",     "enabled_tests", "lines", "covers_begun", "covers_destroyed", "covers_deleted",
    "end_messages", "end_positions", "ports", "bad_calls",    "start_traced",     "pool_exhausted"};
constexpr int kCounts = static_cast<int>(sizeof kCountNames / sizeof kCountNames[0]);

void ReportCounts() {
  std::unique_ptr<Tavrin::plat::Module> library =
      Tavrin::plat::Module::Attach(Tavrin::plat::Module::FileName("LogLibrary"), nullptr);
  if (!library) return;
  auto counts_of = reinterpret_cast<CountsFunction>(library->Symbol("LogLibraryStandInCounts"));
  if (counts_of == nullptr) return;
  long counts[kCounts] = {};
  const char* name = "";
  const char* addr = "";
  counts_of(counts, kCounts, &name, &addr);
  std::string line = "counts";
  for (int i = 0; i < kCounts; ++i) {
    line += " " + std::string(kCountNames[i]) + "=" + std::to_string(counts[i]);
  }
  Say(line + " ; name=<" + name + "> addr=<" + addr + ">");
}

int Run(int argc, char** argv) {
  std::string addr;
  std::string name = "Business_PageGate";
  std::vector<std::string> preloads;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--addr") == 0) {
      addr = argv[i + 1];
    } else if (std::strcmp(argv[i], "--name") == 0) {
      name = argv[i + 1];
    } else if (std::strcmp(argv[i], "--preload") == 0) {
      preloads.emplace_back(argv[i + 1]);
    } else {
      Say(std::string("unknown option ") + argv[i]);
      return 1;
    }
  }
  if (addr.empty()) {
    Say("--addr is required");
    return 1;
  }
  // Kept loaded until the process ends, as a host's own libraries are.
  std::vector<std::unique_ptr<Tavrin::plat::Module>> loaded;
  for (const std::string& file : preloads) {
    std::string error;
    loaded.push_back(Tavrin::plat::Module::Load(file, &error));
    if (!loaded.back()) {
      Say("cannot preload " + file + ": " + error);
      return 1;
    }
  }
  if (!Tavrin::plat::CatchStopRequests()) {
    Say("cannot catch stop requests");
    return 1;
  }
  const std::string path =
      Tavrin::plat::JoinPath(Tavrin::plat::ParentFolder(Tavrin::plat::ExecutablePath()),
                             Tavrin::plat::Module::FileName("PageGateBusiness"));
  std::string error;
  std::unique_ptr<Tavrin::plat::Module> module = Tavrin::plat::Module::Load(path, &error);
  if (!module) {
    Say("cannot load " + path + ": " + error);
    return 1;
  }
  auto start = reinterpret_cast<StartFunction>(module->Symbol("StartPlugin"));
  auto stop = reinterpret_cast<StopFunction>(module->Symbol("StopPlugin"));
  if (start == nullptr || stop == nullptr) {
    Say(path + " lacks StartPlugin or StopPlugin");
    return 1;
  }
  std::vector<char> name_text(name.begin(), name.end());
  std::vector<char> addr_text(addr.begin(), addr.end());
  name_text.push_back('\0');
  addr_text.push_back('\0');
  start(name_text.data(), addr_text.data());
  Say("started");
  Tavrin::plat::WaitForStopRequest(0xFFFFFFFFu);
  stop();
  module.reset();
  Say("unloaded");
  ReportCounts();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
