// A router that accepts and then stops reading while requests keep coming: what the module
// sends backs up, first in the system's socket buffers, then in the channel's own sends, which
// are bounded: the module waits for room until the router has not read for a while, then gives
// sends up and logs them. It stops promptly meanwhile, and it recovers both when the router
// reads again and when the router drops the connection. The bound itself is judged in the
// transport tests by the bytes outstanding; here the host's threads and descriptors are judged
// and its resident memory is printed.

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
// Requests per flood: their events (about 40 MB) are far more than the socket buffers and the
// channel's bound together hold.
constexpr int kFlood = 5000;
// Long enough for the module to see the router stall and give up a send, with room.
constexpr int kGiveUpMs = TransChannelPrivate::kSendStallMs + 30000;

std::string PaddedRequest() {
  return R"({"MsgType":"Request","NeedResponse":false,"Parameter":{"Action":"OnWebSocketReceive",)"
         R"("Parameter":{"Func":"BROWSERAPP_SENDEMAIL","Param":{"Pad":")" +
         std::string(kPadBytes, 'p') +
         R"("}}},"Receiver":"Business_PageGate","ReqType":"Event","Sender":"PageGate",)"
         R"("SessionId":"PageGate000002"})";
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

class StalledRouterTest : public ::testing::Test {
 protected:
  // Starts the host against the router, has one request answered and takes the host's first
  // figures.
  void SetUp() override {
    ASSERT_TRUE(router_.Start());
    ASSERT_TRUE(host_.Start(router_.Address(), "error"));
    ASSERT_TRUE(router_.WaitPayloads(0, 1, 20000)) << host_.Output();
    ASSERT_TRUE(router_.SendBytes(0, FakeRouter::Frame(SoundRequest("warm"))));
    ASSERT_TRUE(WaitAnswer(router_, 0, "warm"));
    ASSERT_TRUE(host_.Stats(&first_));
  }

  // The router stops reading and a flood of requests comes.
  void StallAndFlood() {
    router_.SetReading(false);
    std::string flood;
    for (int i = 0; i < kFlood; ++i) flood += FakeRouter::Frame(PaddedRequest());
    ASSERT_TRUE(router_.SendBytes(0, flood));
  }

  // Waits until the module has given up a send for the stalled router.
  void WaitGivenUp() {
    ASSERT_TRUE(WaitUntil([&] { return host_.Count(kRefused) > 0; }, kGiveUpMs))
        << host_.Output().substr(0, 4000);
  }

  // Threads and descriptors as at the start; resident memory printed.
  void ExpectFirstLevel(const std::string& label) {
    ASSERT_TRUE(host_.Running());
    plat::ProcessStats now;
    ASSERT_TRUE(host_.Stats(&now));
    ExpectBackToFirstLevel(label, first_, now);
  }

  FakeRouter router_;
  HostProcess host_;
  plat::ProcessStats first_;
};

TEST_F(StalledRouterTest, StopEndsPromptlyWhileSendsWaitForRoom) {
  StallAndFlood();
  std::int64_t elapsed_ms = 0;
  EXPECT_TRUE(host_.Stop(static_cast<int>(Scaled(20000).count()), &elapsed_ms))
      << host_.Output().substr(0, 4000);
  std::printf("stalled router: the host stopped in %lld ms\n", static_cast<long long>(elapsed_ms));
}

TEST_F(StalledRouterTest, GivesUpAfterAStallAndRecoversWhenTheRouterReadsAgain) {
  StallAndFlood();
  WaitGivenUp();
  ExpectFirstLevel("host with a stalled router");

  // The router reads again: what was sent arrives whole, then the next answer.
  router_.SetReading(true);
  ASSERT_TRUE(router_.SendBytes(0, FakeRouter::Frame(SoundRequest("after-reading"))));
  EXPECT_TRUE(WaitAnswer(router_, 0, "after-reading")) << host_.Output().substr(0, 4000);
  const std::vector<std::string> payloads = router_.Payloads(0);
  for (const std::string& payload : payloads) {
    ASSERT_EQ(payload.front(), '{');
    ASSERT_EQ(payload.back(), '}');
  }
  EXPECT_EQ(router_.UnframedBytes(0), 0u);
  ExpectFirstLevel("host after a stalled router read again");
}

TEST_F(StalledRouterTest, RecoversWhenTheRouterDropsAStalledConnection) {
  StallAndFlood();
  WaitGivenUp();
  router_.SetReading(true);
  router_.CloseConnection(0);
  ASSERT_TRUE(router_.WaitConnections(2, 20000)) << host_.Output().substr(0, 4000);
  ASSERT_TRUE(router_.WaitPayloads(1, 1, 20000));
  ASSERT_TRUE(router_.SendBytes(1, FakeRouter::Frame(SoundRequest("after-reconnect"))));
  EXPECT_TRUE(WaitAnswer(router_, 1, "after-reconnect")) << host_.Output().substr(0, 4000);
  ExpectFirstLevel("host after a stalled router dropped the connection");
}

}  // namespace
}  // namespace Tavrin::test
