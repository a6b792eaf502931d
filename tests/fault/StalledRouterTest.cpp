// A router that accepts and then stops reading while requests keep coming: what the module
// sends backs up, first in the system's socket buffers, then in the channel's own sends, which are
// bounded; past the bound a send fails and is logged. The module's memory stays bounded, and it
// recovers both when the router reads again and when the router drops the connection.

#include <gtest/gtest.h>

#include <string>

#include "framework/transport/TransChannelPrivate.h"
#include "tests/fault/HostProcess.h"
#include "tests/support/FakeRouter.h"

namespace Tavrin::test {
namespace {

constexpr char kRefused[] = "DoSend() refused:";
// Each request is a web command whose "Param" the module forwards whole to a sibling app: it
// carries this much padding, and so does the event the module sends for it.
constexpr std::size_t kPadBytes = 8192;
// Requests sent per flood: their events (about 80 MB) are far more than the socket buffers and
// the channel's bound together hold.
constexpr int kFlood = 10000;

std::string PaddedRequest() {
  return R"({"MsgType":"Request","NeedResponse":false,"Parameter":{"Action":"OnWebSocketReceive",)"
         R"("Parameter":{"Func":"BROWSERAPP_SENDEMAIL","Param":{"Pad":")" +
         std::string(kPadBytes, 'p') +
         R"("}}},"Receiver":"Business_PageGate","ReqType":"Event","Sender":"PageGate",)"
         R"("SessionId":"PageGate000002"})";
}

// Floods the connection in parts and lets the module work through each part before the next
// (until no new refusal has been logged for a while), so what piles up is what the module
// sends, not the requests it has yet to take: those would make the memory figures the
// allocator's. Requires the module to log refused sends during the flood. Returns the host's
// resident memory at the end; *peak gets the most seen meanwhile.
std::uint64_t Flood(FakeRouter& router, int connection, HostProcess& host, std::uint64_t* peak) {
  const int refused_before = host.Count(kRefused);
  auto sample = [&] {
    plat::ProcessStats now;
    if (host.Stats(&now) && now.resident_bytes > *peak) *peak = now.resident_bytes;
    return now.resident_bytes;
  };
  auto wait_quiet = [&](int polls) {
    int last_count = -1;
    int quiet = 0;
    return WaitUntil(
        [&] {
          (void)sample();
          const int count = host.Count(kRefused);
          quiet = count == last_count ? quiet + 1 : 0;
          last_count = count;
          return quiet >= polls;
        },
        60000);
  };
  constexpr int kParts = 10;
  std::string part;
  for (int i = 0; i < kFlood / kParts; ++i) part += FakeRouter::Frame(PaddedRequest());
  for (int round = 0; round < kParts; ++round) {
    EXPECT_TRUE(router.SendBytes(connection, part));
    EXPECT_TRUE(wait_quiet(25)) << host.Output().substr(0, 4000);
  }
  EXPECT_TRUE(wait_quiet(100)) << host.Output().substr(0, 4000);
  EXPECT_GT(host.Count(kRefused), refused_before) << host.Output().substr(0, 4000);
  return sample();
}

bool WaitAnswer(const FakeRouter& router, int connection, const std::string& sequence) {
  return WaitUntil(
      [&] {
        const std::vector<std::string> payloads = router.Payloads(connection);
        for (auto it = payloads.rbegin(); it != payloads.rend(); ++it) {
          if (IsAnswer(*it, sequence)) return true;
        }
        return false;
      },
      30000);
}

TEST(StalledRouterTest, SendsAreBoundedAndTheModuleRecoversOnReadingAndOnReconnect) {
  FakeRouter router;
  ASSERT_TRUE(router.Start());
  HostProcess host;
  ASSERT_TRUE(host.Start(router.Address(), "error"));
  ASSERT_TRUE(router.WaitPayloads(0, 1, 20000)) << host.Output();
  ASSERT_TRUE(router.SendBytes(0, FakeRouter::Frame(SoundRequest("warm"))));
  ASSERT_TRUE(WaitAnswer(router, 0, "warm"));
  plat::ProcessStats first;
  ASSERT_TRUE(host.Stats(&first));

  // The router stops reading: what the module sends piles up until the bound refuses it. A
  // second and a third flood must not raise the module's memory any further.
  router.SetReading(false);
  std::uint64_t peak = 0;
  const std::uint64_t after_one = Flood(router, 0, host, &peak);
  (void)Flood(router, 0, host, &peak);
  const std::uint64_t after_three = Flood(router, 0, host, &peak);
  std::printf(
      "stalled router: host resident %llu KiB at start, %llu KiB after one flood, %llu KiB "
      "after three, %llu KiB at most (send bound %llu KiB; each flood %d requests whose "
      "events carry %llu bytes each)\n",
      static_cast<unsigned long long>(first.resident_bytes / 1024),
      static_cast<unsigned long long>(after_one / 1024),
      static_cast<unsigned long long>(after_three / 1024),
      static_cast<unsigned long long>(peak / 1024),
      static_cast<unsigned long long>(TransChannelPrivate::kSendLimitBytes / 1024), kFlood,
      static_cast<unsigned long long>(kPadBytes));
  if (kJudgeMemory) {
    // Unbounded, each flood leaves what the socket buffers cannot take (some 40 MB) behind,
    // so two more floods would add 80 MB and more. Bounded, only the allocator's keeping of
    // the incoming parts' memory varies from flood to flood.
    EXPECT_LT(after_three, after_one + (16u << 20));
  }

  // The router reads again: what was sent arrives whole, then the next answer.
  router.SetReading(true);
  ASSERT_TRUE(router.SendBytes(0, FakeRouter::Frame(SoundRequest("after-reading"))));
  EXPECT_TRUE(WaitAnswer(router, 0, "after-reading")) << host.Output().substr(0, 4000);
  for (const std::string& payload : router.Payloads(0)) {
    ASSERT_EQ(payload.front(), '{');
    ASSERT_EQ(payload.back(), '}');
  }

  // Stalled again, and this time the router drops the connection: the module reconnects and
  // answers on the new one.
  router.SetReading(false);
  (void)Flood(router, 0, host, &peak);
  router.SetReading(true);
  router.CloseConnection(0);
  ASSERT_TRUE(router.WaitConnections(2, 20000)) << host.Output().substr(0, 4000);
  ASSERT_TRUE(router.WaitPayloads(1, 1, 20000));
  ASSERT_TRUE(router.SendBytes(1, FakeRouter::Frame(SoundRequest("after-reconnect"))));
  EXPECT_TRUE(WaitAnswer(router, 1, "after-reconnect"));
  ASSERT_TRUE(host.Running());
  plat::ProcessStats last;
  ASSERT_TRUE(host.Stats(&last));
  // Memory freed by the module stays with the allocator, so only threads and descriptors are
  // compared with the start here.
  std::printf(
      "host after a stalled router: threads %d -> %d, descriptors %d -> %d, resident "
      "%llu KiB -> %llu KiB\n",
      first.threads, last.threads, first.descriptors, last.descriptors,
      static_cast<unsigned long long>(first.resident_bytes / 1024),
      static_cast<unsigned long long>(last.resident_bytes / 1024));
  EXPECT_EQ(last.threads, first.threads);
  EXPECT_EQ(last.descriptors, first.descriptors);
  if (kJudgeMemory) {
    EXPECT_LE(last.resident_bytes, peak);
  }
}

}  // namespace
}  // namespace Tavrin::test
