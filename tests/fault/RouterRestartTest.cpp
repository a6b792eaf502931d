// The router killed and started again, many times, while requests flow: after each restart the
// module finds it through its address file, registers again and its answers resume, and the host
// gives back every thread, descriptor and byte it took for the connections that died.

#include <gtest/gtest.h>

#include <string>

#include "tests/fault/HostProcess.h"
#include "tests/support/FakeRouter.h"

namespace Tavrin::test {
namespace {

constexpr int kRestarts = 50;
constexpr int kBurst = 20;   // requests in flight when the router dies
constexpr int kChecked = 5;  // requests whose answers are awaited after each restart
// An address where nothing listens (port 1 is not served on a test machine).
constexpr char kNoRouter[] = "tcp://127.0.0.1:1";

bool IsRegistration(const std::string& payload) {
  return payload.find("\"ReqType\":\"RegTrace\"") != std::string::npos;
}

// Waits for the registration on `connection`, then sends kChecked requests and waits for
// their answers, in order, right behind the registration.
void ExpectRegisteredAndAnswering(FakeRouter& router, int connection, const std::string& tag) {
  ASSERT_TRUE(router.WaitPayloads(connection, 1, 20000)) << tag;
  ASSERT_TRUE(IsRegistration(router.Payloads(connection)[0])) << router.Payloads(connection)[0];
  std::string requests;
  for (int i = 0; i < kChecked; ++i) {
    requests += FakeRouter::Frame(SoundRequest(tag + "-" + std::to_string(i)));
  }
  ASSERT_TRUE(router.SendBytes(connection, requests)) << tag;
  ASSERT_TRUE(router.WaitPayloads(connection, 1 + kChecked, 20000)) << tag;
  const std::vector<std::string> payloads = router.Payloads(connection);
  for (int i = 0; i < kChecked; ++i) {
    EXPECT_TRUE(IsAnswer(payloads[static_cast<std::size_t>(1 + i)], tag + "-" + std::to_string(i)))
        << payloads[static_cast<std::size_t>(1 + i)];
  }
}

TEST(RouterRestartTest, ModuleRegistersAgainAndAnswersAfterEveryRestart) {
  FakeRouter router;
  ASSERT_TRUE(router.Start());
  const std::uint16_t port = router.Port();
  TempFolder folder;
  const std::string file = folder.Write("router.txt", router.Address());
  HostProcess host;
  ASSERT_TRUE(host.Start("sock://" + file));
  ExpectRegisteredAndAnswering(router, 0, "first");
  plat::ProcessStats first;
  ASSERT_TRUE(host.Stats(&first));

  int survived = 0;
  for (int restart = 1; restart <= kRestarts; ++restart) {
    const std::string tag = "r" + std::to_string(restart);
    // Requests still in flight when the router dies: their answers go nowhere.
    std::string burst;
    for (int i = 0; i < kBurst; ++i) burst += FakeRouter::Frame(SoundRequest(tag + "-lost"));
    (void)router.SendBytes(restart - 1, burst);
    // While the router is down its file names no router: a module that reads it then is
    // refused and tries again.
    folder.Write("router.txt", kNoRouter);
    router.Stop();
    // The router comes back on its old port and publishes it in the address file again.
    ASSERT_TRUE(router.Start(port)) << tag;
    folder.Write("router.txt", router.Address());
    ASSERT_TRUE(router.WaitConnections(restart + 1, 20000)) << tag << "\n" << host.Output();
    ExpectRegisteredAndAnswering(router, restart, tag);
    if (HasFatalFailure()) break;
    ASSERT_TRUE(host.Running());
    ++survived;
  }
  EXPECT_EQ(survived, kRestarts);
  std::printf("router restarts survived: %d of %d\n", survived, kRestarts);
  plat::ProcessStats last;
  ASSERT_TRUE(host.Stats(&last));
  ExpectBackToFirstLevel("host across router restarts", first, last);
}

}  // namespace
}  // namespace Tavrin::test
