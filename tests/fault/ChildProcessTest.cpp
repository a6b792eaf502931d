// A host that starts a child process of its own: the module's connection and the listeners of
// this process must stay here. A child that inherited them would keep the connection open
// after the module closed it (the router would never see it go) and keep a closed listener
// taking connections that nobody serves.

#include <gtest/gtest.h>

#include <string>

#include "platform/Process.h"
#include "platform/TcpClient.h"
#include "tests/fault/HostProcess.h"
#include "tests/support/FakeRouter.h"

namespace Tavrin::test {
namespace {

TEST(ChildProcessTest, ChildOfTheHostKeepsNoneOfItsSockets) {
  plat::SetEnv("LOGLIBRARY_LEVEL", "error");
  FakeRouter router;
  ASSERT_TRUE(router.Start());
  InProcessPlugin plugin;
  ASSERT_TRUE(plugin.Load());
  ASSERT_EQ(plugin.Start("Business_PageGate", router.Address()), 0);
  ASSERT_TRUE(router.WaitPayloads(0, 1, 20000));

  // The child runs, with the standard handles it was given, for the rest of the test; it
  // looks for a router where none listens.
  HostProcess child;
  ASSERT_TRUE(child.Start("tcp://127.0.0.1:1"));

  EXPECT_EQ(plugin.Stop(), 0);
  EXPECT_TRUE(WaitUntil([&] { return router.PeerClosed(0); }, 10000))
      << "the module's connection outlived StopPlugin";

  const std::uint16_t port = router.Port();
  router.Stop();
  plat::TcpClient client;
  EXPECT_EQ(client.Connect(0x7F000001u, port).kind, plat::ErrorKind::kRefused)
      << "the closed listener still takes connections";
  EXPECT_TRUE(child.Running());
}

}  // namespace
}  // namespace Tavrin::test
