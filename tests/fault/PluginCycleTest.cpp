// StartPlugin and StopPlugin again and again in one host process (this one, which loads the
// module as a host does): no thread, descriptor or memory may be left behind by a cycle.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Module.h"
#include "platform/Process.h"
#include "tests/fault/FaultRouter.h"
#include "tests/fault/HostProcess.h"

namespace Tavrin::test {
namespace {

constexpr int kCycles = 1000;
constexpr int kWarmUp = 10;         // first cycles, which fill the allocator's and Lua's pools
constexpr int kConnectEvery = 100;  // every so many cycles, the plugin connects before it stops

using StartFunction = int (*)(char*, char*);
using StopFunction = int (*)();

TEST(PluginCycleTest, ThousandStartStopCyclesLeaveNothingBehind) {
  plat::SetEnv("LOGLIBRARY_LEVEL", "error");
  FaultRouter router;
  ASSERT_TRUE(router.Start());
  const std::string path = plat::JoinPath(plat::ParentFolder(plat::ExecutablePath()),
                                          plat::Module::FileName("PageGateBusiness"));
  std::string error;
  std::unique_ptr<plat::Module> module = plat::Module::Load(path, &error);
  ASSERT_TRUE(module) << error;
  auto start = reinterpret_cast<StartFunction>(module->Symbol("StartPlugin"));
  auto stop = reinterpret_cast<StopFunction>(module->Symbol("StopPlugin"));
  ASSERT_TRUE(start != nullptr && stop != nullptr);
  std::string name_text = "Business_PageGate";
  std::string addr_text = router.Address();
  std::vector<char> name(name_text.begin(), name_text.end());
  std::vector<char> addr(addr_text.begin(), addr_text.end());
  name.push_back('\0');
  addr.push_back('\0');

  // Threads of this process that come and go with the router's connections are counted only
  // once each connection the plugin made has been closed again.
  auto settled = [&] {
    for (int i = 0; i < router.Connections(); ++i) {
      if (!router.PeerClosed(i)) return false;
    }
    return true;
  };
  plat::ProcessStats first;
  int connected = 0;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    EXPECT_EQ(start(name.data(), addr.data()), 0);
    if (cycle % kConnectEvery == 0) {
      ASSERT_TRUE(router.WaitPayloads(connected, 1, 20000)) << "cycle " << cycle;
      ++connected;
    }
    EXPECT_EQ(stop(), 0);
    if (cycle == kWarmUp) {
      ASSERT_TRUE(WaitUntil(settled, 10000));
      ASSERT_TRUE(plat::ReadProcessStats(plat::CurrentProcessId(), &first));
    }
  }
  ASSERT_TRUE(WaitUntil(settled, 10000));
  plat::ProcessStats last;
  ASSERT_TRUE(plat::ReadProcessStats(plat::CurrentProcessId(), &last));
  std::printf("start/stop cycles: %d, %d of them registered at the router\n", kCycles, connected);
  if (TAVRIN_FAULT_NATIVE != 0) {
    ExpectBackToFirstLevel("host process across start/stop cycles", first, last);
  } else {
    // Under wine: threads and descriptors only (see CMakeLists.txt); the memory is printed.
    plat::ProcessStats unjudged = last;
    unjudged.resident_bytes = first.resident_bytes;
    std::printf("under wine, resident %llu KiB -> %llu KiB (not judged)\n",
                static_cast<unsigned long long>(first.resident_bytes / 1024),
                static_cast<unsigned long long>(last.resident_bytes / 1024));
    ExpectBackToFirstLevel("host process across start/stop cycles", first, unjudged);
  }
  module.reset();
}

}  // namespace
}  // namespace Tavrin::test
