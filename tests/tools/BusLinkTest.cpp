/*
 * Tests how router addresses are resolved, how requests and answers are shaped, and how BusClient
 * joins and receives. The shaping tests work on packages in memory; the client tests use real
 * loopback sockets, with a thread playing the router where one is needed. Expected JSON is
 * compared as exact text or member by member, so a change in what goes over the wire shows up
 * here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Socket.h"
#include "tests/support/TestSupport.h"
#include "tools/BusLink.h"

namespace Tavrin::tools {
namespace {

// Starts the sockets for each test and ends them after it. TearDown runs once the test body's own
// objects are gone, so listeners and clients close before the sockets end.
class BusLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(plat::StartSockets().ok()); }
  void TearDown() override { plat::EndSockets(); }
};

TEST_F(BusLinkTest, ResolvesBothAddressForms) {
  test::TempFolder folder;
  // The words after the address check that only the first part of the file's text is taken.
  const std::string file = folder.Write("router.address", "tcp://127.0.0.1:4321 rest\n");
  struct Case {
    std::string text;
    bool ok;
    std::uint32_t address;
    std::uint16_t port;
  } cases[] = {
      {"tcp://127.0.0.1:5000", true, 0x7F000001u, 5000},
      {"tcp://0.0.0.0:80", true, 0x7F000001u, 80},
      {"tcp://10.1.2.3:65535", true, 0x0A010203u, 65535},
      {"sock://" + file, true, 0x7F000001u, 4321},
      {"tcp://127.0.0.1:0", false, 0, 0},
      {"udp://127.0.0.1:5000", false, 0, 0},
      {"127.0.0.1:5000", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RouterEndpoint endpoint;
    std::string error;
    ASSERT_EQ(ResolveRouter(c.text, 0, &endpoint, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(endpoint.address, c.address);
    EXPECT_EQ(endpoint.port, c.port);
  }
}

TEST_F(BusLinkTest, AddressFileWithoutATcpAddressGivesUpAfterTheWait) {
  test::TempFolder folder;
  // An empty file, another scheme, and a port above 65535 must all count as no address.
  for (const std::string& content :
       {std::string(), std::string("sock://elsewhere"), std::string("tcp://127.0.0.1:99999")}) {
    SCOPED_TRACE(content);
    const std::string file = folder.Write("router.address", content);
    RouterEndpoint endpoint;
    std::string error;
    // The wait is 150 ms for each content. Only the failure and its text are checked, not the time
    // it took.
    EXPECT_FALSE(ResolveRouter("sock://" + file, 150, &endpoint, &error));
    EXPECT_EQ(error, "the address file " + file + " holds no tcp:// address");
  }
}

TEST_F(BusLinkTest, RegistrationIsShapedAsTheModuleSendsIt) {
  Package registration = RegistrationRequest("Business_Test");
  Json::Value& root = registration.Root();
  // getMemberNames gives the names in sorted order, hence the alphabetical list. The whole list is
  // compared, so an additional member fails the test too.
  EXPECT_EQ(root.getMemberNames(),
            (std::vector<std::string>{"MsgType", "Receiver", "ReqType", "Sender", "Sequence",
                                      "SessionId", "Timeout"}));
  EXPECT_EQ(root["MsgType"], "Request");
  EXPECT_EQ(root["ReqType"], "RegTrace");
  EXPECT_EQ(root["Receiver"], "Platform");
  EXPECT_EQ(root["Sender"], "Business_Test");
  // Json::Value compares types as well as numbers, so the 5 has to be stored as unsigned.
  EXPECT_EQ(root["Timeout"], 5u);
  // "SEQ" and six more characters, as in SEQ000001. The session id below is the name and six more:
  // 13 + 6 = 19 for this one.
  EXPECT_EQ(root["Sequence"].asString().size(), 9u);
  EXPECT_EQ(root["Sequence"].asString().substr(0, 3), "SEQ");
  EXPECT_EQ(root["SessionId"].asString().size(), std::string("Business_Test").size() + 6);
}

TEST_F(BusLinkTest, CompleteRequestKeepsWhatIsGiven) {
  Package message;
  ASSERT_TRUE(message.Parse(R"({"Sender":"Mine","Sequence":"SEQ000001","X":1})").ok);
  // Sender and Sequence are present and must survive, although another name is passed in. MsgType
  // and SessionId are absent and must be filled in, the latter starting with that name.
  CompleteRequest("Name", &message);
  EXPECT_EQ(message.Root()["Sender"], "Mine");
  EXPECT_EQ(message.Root()["Sequence"], "SEQ000001");
  EXPECT_EQ(message.Root()["MsgType"], "Request");
  EXPECT_EQ(message.Root()["SessionId"].asString().substr(0, 4), "Name");
}

TEST_F(BusLinkTest, AnswerTurnsTheRequestAround) {
  Package request;
  ASSERT_TRUE(request
                  .Parse(R"({"MsgType":"Request","Sender":"","Receiver":"B","Sequence":"S",)"
                         R"("Parameter":{"a":1}})")
                  .ok);
  // Receiver "B" becomes the Sender, the empty Sender becomes Receiver "All", and Sequence is
  // carried over. Parameter is null in the answer. An empty error text gives "Success"; a text
  // such as "bad" below gives ErrCode "999".
  EXPECT_EQ(MakeAnswer(request, "").ToString(),
            R"({"MsgType":"Response","Parameter":null,"Receiver":"All","Result":"Success",)"
            R"("Sender":"B","Sequence":"S"})");
  EXPECT_EQ(MakeAnswer(request, "bad").Root()["ErrCode"], "999");
  EXPECT_EQ(request.Root()["Parameter"]["a"], 1) << "the request itself is left alone";
}

// A client joins a listener, registers first, and reads frames split across writes.
TEST_F(BusLinkTest, ClientRegistersFirstAndReadsFramesInPieces) {
  plat::Listener listener;
  ASSERT_TRUE(listener.Listen(0).ok());
  const std::string address = "tcp://127.0.0.1:" + std::to_string(listener.Port());
  std::string first_payload;
  // An ASSERT that fails in here leaves only the lambda, not the test; the connection then goes
  // and the client's Receive fails in its turn.
  std::thread router([&] {
    plat::Connection connection = listener.Accept(10000);
    ASSERT_TRUE(connection.Valid());
    FrameReader reader;
    char chunk[4096];
    std::vector<std::string> payloads;
    // The registration may arrive in several reads, so the loop goes on until the reader has a
    // whole frame.
    while (payloads.empty()) {
      int n = connection.Read(chunk, sizeof(chunk), 10000);
      ASSERT_GT(n, 0);
      payloads = reader.Feed(chunk, static_cast<std::size_t>(n));
    }
    first_payload = payloads[0];
    // Two frames with payloads of 7 and 9 bytes, the second of them not JSON. Sent byte by byte,
    // they can reach the client split inside a header or a payload.
    const std::string frames = "\n7\n{\"a\":1}\n9\nnot json!";
    for (char c : frames) ASSERT_TRUE(connection.WriteAll(&c, 1));
  });
  BusClient client;
  std::string error;
  ASSERT_TRUE(client.Join(address, "Business_Test", 0, &error)) << error;
  Package message;
  bool closed = true;
  ASSERT_TRUE(client.Receive(static_cast<int>(test::Scaled(10000).count()), &message, &closed));
  EXPECT_EQ(message.ToString(), R"({"a":1})");
  ASSERT_TRUE(client.Receive(static_cast<int>(test::Scaled(10000).count()), &message, &closed));
  // A payload that cannot be parsed does not end the connection: it is delivered as text under
  // "Unreadable".
  EXPECT_EQ(message.ToString(), R"({"Unreadable":"not json!"})");
  // The router's connection lives in the lambda, so after the join it is closed and the next
  // Receive meets the end. The join also makes `first_payload` ready to be read here without a
  // lock.
  router.join();
  EXPECT_FALSE(client.Receive(static_cast<int>(test::Scaled(10000).count()), &message, &closed));
  EXPECT_TRUE(closed) << "the listener's side went away";
  Package registration;
  ASSERT_TRUE(registration.Parse(first_payload).ok);
  EXPECT_EQ(registration.Root()["ReqType"], "RegTrace");
  EXPECT_EQ(registration.Root()["Sender"], "Business_Test");
}

TEST_F(BusLinkTest, JoinReportsARouterThatIsNotThere) {
  plat::Listener listener;
  ASSERT_TRUE(listener.Listen(0).ok());
  const std::uint16_t port = listener.Port();
  listener.Close();
  BusClient client;
  std::string error;
  EXPECT_FALSE(client.Join("tcp://127.0.0.1:" + std::to_string(port), "X", 0, &error));
  // rfind with position 0 matches only at the start, so this checks the beginning of the message
  // and leaves the rest open.
  EXPECT_EQ(error.rfind("no router at tcp://127.0.0.1:", 0), 0u) << error;
}

}  // namespace
}  // namespace Tavrin::tools
