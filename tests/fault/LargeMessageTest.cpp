// A web command of the largest kind the pages send (an attachment, a picture): its event to
// the sibling app and the answer to the page both go out, the answer while the event may still
// be in flight, through the module in pagegate-host against a router that reads.

#include <gtest/gtest.h>

#include <string>

#include "tests/fault/HostProcess.h"
#include "tests/support/FakeRouter.h"

namespace Tavrin::test {
namespace {

// Well above the channel's send bound, and within the largest payload a frame carries.
constexpr std::size_t kPadBytes = 9000000;

TEST(LargeMessageTest, EventAndAnswerOfANineMegabyteWebCommandBothArrive) {
  FakeRouter router;
  ASSERT_TRUE(router.Start());
  HostProcess host;
  ASSERT_TRUE(host.Start(router.Address(), "error"));
  ASSERT_TRUE(router.WaitPayloads(0, 1, 20000)) << host.Output();
  const std::string pad(kPadBytes, 'p');
  const std::string request =
      R"({"MsgType":"Request","NeedResponse":true,"Parameter":{"Action":"OnWebSocketReceive",)"
      R"("Parameter":{"Func":"BROWSERAPP_SENDEMAIL","Param":{"Body":")" +
      pad +
      R"("}}},"Receiver":"Business_PageGate","ReqType":"Event","Sender":"PageGate",)"
      R"("Sequence":"big","SessionId":"PageGate000003","Timeout":5})";
  ASSERT_TRUE(router.SendBytes(0, FakeRouter::Frame(request)));
  ASSERT_TRUE(router.WaitPayloads(0, 3, 60000)) << host.Output().substr(0, 4000);
  const std::vector<std::string> payloads = router.Payloads(0);
  ASSERT_EQ(payloads.size(), 3u);
  int events = 0;
  int answers = 0;
  for (std::size_t i = 1; i < payloads.size(); ++i) {
    if (IsAnswer(payloads[i], "big")) {
      ++answers;
    } else if (payloads[i].size() > kPadBytes && payloads[i].find(pad) != std::string::npos &&
               payloads[i].find(R"("Action":"SendEMail")") != std::string::npos) {
      ++events;
    }
  }
  EXPECT_EQ(events, 1);
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(host.Count("DoSend() refused:"), 0) << host.Output().substr(0, 4000);
}

}  // namespace
}  // namespace Tavrin::test
