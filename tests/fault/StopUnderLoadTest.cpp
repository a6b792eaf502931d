// StopPlugin while thousands of requests are in flight: the host stops within its time, and
// every answer that reached the router is whole, in order and for a request that was sent.

#include <gtest/gtest.h>

#include <string>

#include "tests/fault/HostProcess.h"
#include "tests/support/FakeRouter.h"

namespace Tavrin::test {
namespace {

constexpr int kInFlight = 10000;
constexpr int kStopLimitMs = 2000;

TEST(StopUnderLoadTest, StopReturnsInTimeAndEveryAnswerIsWhole) {
  FakeRouter router;
  ASSERT_TRUE(router.Start());
  HostProcess host;
  ASSERT_TRUE(host.Start(router.Address()));
  ASSERT_TRUE(router.WaitPayloads(0, 1, 20000)) << host.Output();

  std::string requests;
  for (int i = 0; i < kInFlight; ++i) {
    requests += FakeRouter::Frame(SoundRequest("q" + std::to_string(i)));
  }
  ASSERT_TRUE(router.SendBytes(0, requests));
  // Answers are flowing: the stop meets a module at work.
  ASSERT_TRUE(router.WaitPayloads(0, 101, 20000));
  std::int64_t elapsed_ms = 0;
  ASSERT_TRUE(host.Stop(static_cast<int>(Scaled(10000).count()), &elapsed_ms));
  EXPECT_LE(elapsed_ms, Scaled(kStopLimitMs).count());

  ASSERT_TRUE(WaitUntil([&] { return router.PeerClosed(0); }, 10000));
  EXPECT_EQ(router.UnframedBytes(0), 0u) << "an answer was cut off";
  const std::vector<std::string> payloads = router.Payloads(0);
  const std::size_t answered = payloads.size() - 1;
  for (std::size_t i = 0; i < answered; ++i) {
    ASSERT_TRUE(IsAnswer(payloads[i + 1], "q" + std::to_string(i)))
        << "answer " << i << " of " << answered << ": " << payloads[i + 1]
        << "\nthe one before it: " << payloads[i] << "\nthe host's output:\n"
        << host.Output();
  }
  std::printf(
      "stop with %d requests in flight: %zu answered whole and in order, host ended "
      "%lld ms after the stop request\n",
      kInFlight, answered, static_cast<long long>(elapsed_ms));
}

}  // namespace
}  // namespace Tavrin::test
