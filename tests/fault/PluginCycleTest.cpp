// StartPlugin and StopPlugin again and again in one host process (this one, which loads the
// module as a host does): no thread or descriptor may be left behind by a cycle (resident
// memory is printed).

#include <gtest/gtest.h>

#include <string>

#include "platform/Process.h"
#include "tests/fault/HostProcess.h"
#include "tests/support/FakeRouter.h"

namespace Tavrin::test {
namespace {

constexpr int kCycles = 1000;
constexpr int kWarmUp = 10;         // first cycles, which fill the allocator's and Lua's pools
constexpr int kConnectEvery = 100;  // every so many cycles, the plugin connects before it stops

TEST(PluginCycleTest, ThousandStartStopCyclesLeaveNothingBehind) {
  plat::SetEnv("LOGLIBRARY_LEVEL", "error");
  FakeRouter router;
  ASSERT_TRUE(router.Start());
  InProcessPlugin plugin;
  ASSERT_TRUE(plugin.Load());
  const std::string address = router.Address();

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
    EXPECT_EQ(plugin.Start("Business_PageGate", address), 0);
    if (cycle % kConnectEvery == 0) {
      ASSERT_TRUE(router.WaitPayloads(connected, 1, 20000)) << "cycle " << cycle;
      ++connected;
    }
    EXPECT_EQ(plugin.Stop(), 0);
    if (cycle == kWarmUp) {
      ASSERT_TRUE(WaitUntil(settled, 10000));
      ASSERT_TRUE(plat::ReadProcessStats(plat::CurrentProcessId(), &first));
    }
  }
  ASSERT_TRUE(WaitUntil(settled, 10000));
  // A thread that has been joined, or whose connection was seen closed, may still be on its
  // way out of the system's books (slowly under a sanitizer on a loaded machine): the figures
  // are given a while to come back; what was left behind never does.
  plat::ProcessStats last;
  (void)WaitUntil([&] {
    return plat::ReadProcessStats(plat::CurrentProcessId(), &last) &&
           last.threads <= first.threads && last.descriptors <= first.descriptors;
  });
  ASSERT_TRUE(plat::ReadProcessStats(plat::CurrentProcessId(), &last));
  std::printf("start/stop cycles: %d, %d of them registered at the router\n", kCycles, connected);
  ExpectBackToFirstLevel("host process across start/stop cycles", first, last);
}

}  // namespace
}  // namespace Tavrin::test
