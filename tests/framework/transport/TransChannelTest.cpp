#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "framework/transport/TransChannel.h"
#include "framework/transport/TransChannelPrivate.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "tests/framework/transport/TransportFixture.h"

namespace Tavrin::test {
namespace {

constexpr char kName[] = "Business_Test_Router";

// The tests that name loopback ports, each with a band of ports of its own (see FreePortRange).
enum class PortBand { kRefusedConnect, kTakenPort, kRefusedBind };

// The first of `count` loopback ports that are free now, below the range from which the
// system hands out ports of its own choosing (from 32768 on Linux, 49152 on Windows): there,
// only a bind that names the port can take one, so tests running beside this one do not take
// them meanwhile by connecting or listening on port 0. Each test that names ports draws them
// from its own band of 4,000, so that two of them running side by side never draw the same
// port. 0 when none was found.
std::uint16_t FreePortRange(PortBand band, int count) {
  constexpr std::uint32_t kBandPorts = 4000;
  const std::uint32_t base = 20000 + static_cast<std::uint32_t>(band) * kBandPorts;
  std::uint32_t seed = std::random_device{}();
  for (int attempt = 0; attempt < 200; ++attempt) {
    seed = seed * 1103515245u + 12345u;
    const auto first = static_cast<std::uint16_t>(
        base + (seed >> 8) % (kBandPorts - static_cast<std::uint32_t>(count)));
    bool free = true;
    for (int i = 0; i < count && free; ++i) {
      plat::SocketHandle probe = plat::kInvalidSocket;
      free = plat::CreateTcpSocket(&probe).ok() &&
             plat::BindLoopback(probe, static_cast<std::uint16_t>(first + i)).ok();
      if (probe != plat::kInvalidSocket) plat::CloseSocket(probe);
    }
    if (free) return first;
  }
  return 0;
}

std::string TcpAddress(std::uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// Starts `router`, connects a channel to it and waits until its registration arrived there;
// null when any of that fails.
std::shared_ptr<TransChannel> ConnectRegistered(TransContext& context, FakeRouter& router) {
  if (!router.Start()) return nullptr;
  auto channel = context.ConnectChannel(router.Address().c_str(), kName);
  if (!channel || !router.WaitPayloads(0, 1)) return nullptr;
  return channel;
}

TEST_F(TransportTest, RegistersFirstOnEveryConnectionAndReconnectsWhenLost) {
  FakeRouter router;
  ASSERT_TRUE(router.Start());
  auto channel = context_->ConnectChannel(router.Address().c_str(), kName);
  ASSERT_TRUE(channel);
  const int id = TransChannelTestPeer::Private(*channel)->Id();
  ASSERT_TRUE(router.WaitPayloads(0, 1));
  EXPECT_EQ(router.RawBytes(0), Registration(1));
  const std::string named = std::string(kName) + "(" + std::to_string(id) + ")(";
  std::string connected = "Channel " + named + router.Address() + ") connected.";
  ASSERT_TRUE(WaitUntil([&] { return log_.Count(LogLevel::kInfo, connected) == 1; }));

  // A frame from the router comes out of Recv with the channel's id.
  ASSERT_TRUE(router.SendFrame(0, R"({"MsgType":"Response","Sequence":"123456"})"));
  Package package;
  ASSERT_TRUE(WaitUntil([&] { return !(package = channel->Recv()).Empty(); }));
  EXPECT_EQ(package.GetSequence(), "123456");
  EXPECT_EQ(package.ChannelId(), id);

  // The router drops the connection: a new one opens with a fresh registration.
  router.CloseConnection(0);
  ASSERT_TRUE(router.WaitPayloads(1, 1));
  EXPECT_EQ(router.RawBytes(1), Registration(2));
  EXPECT_EQ(builds_.load(), 2);
  EXPECT_EQ(
      log_.Count(LogLevel::kInfo, "Client Channel " + named + router.Address() + ") disconnected."),
      1);
  EXPECT_EQ(log_.CountContaining("|BytesTransfered=0|"), 1);

  // Sends go out on the new connection, whole and in order.
  std::string first = Package().ToFramedString();
  ASSERT_TRUE(WaitUntil([&] { return log_.Count(LogLevel::kInfo, connected) == 2; }));
  ASSERT_TRUE(channel->DoSend("\n3\nabc", 6));
  ASSERT_TRUE(channel->DoSend("\n2\nde", 5));
  ASSERT_TRUE(router.WaitPayloads(1, 3));
  EXPECT_EQ(router.Payloads(1)[1], "abc");
  EXPECT_EQ(router.Payloads(1)[2], "de");
}

TEST_F(TransportTest, ReceiveThatCannotBePostedCountsAsALostConnection) {
  FakeRouter router;
  ASSERT_TRUE(router.Start());
  auto channel = context_->ConnectChannel(router.Address().c_str(), kName);
  ASSERT_TRUE(channel);
  // Shared with the seam, which workers may still call after the test body has returned.
  auto posts = std::make_shared<std::atomic<int>>(0);
  // The first receive of the first connection cannot be posted; later ones go through.
  TransChannelTestPeer::Private(*channel)->SetReceiveForTesting(
      [posts](plat::SocketHandle socket, char* buffer, std::uint32_t length,
              plat::IoRecord* record) {
        if (++*posts == 1) return plat::SysError{plat::ErrorKind::kOther, 10055};
        return plat::Receive(socket, buffer, length, record);
      });
  ASSERT_TRUE(router.WaitPayloads(1, 1, 15000));
  EXPECT_EQ(log_.Count(LogLevel::kError, "WSARecv() failed: 10055"), 1);
  EXPECT_EQ(router.RawBytes(1), Registration(2));
  // The new connection is heard.
  ASSERT_TRUE(WaitUntil([&] { return posts->load() >= 2; }));
  ASSERT_TRUE(router.SendFrame(1, R"({"Sequence":"654321"})"));
  Package package;
  ASSERT_TRUE(WaitUntil([&] { return !(package = channel->Recv()).Empty(); }));
  EXPECT_EQ(package.GetSequence(), "654321");
}

TEST_F(TransportTest, RefusedConnectIsRetriedOnTheSameSocketWithTheSameData) {
  // Nobody listens there until the router below does. The port is held by a socket that is
  // bound but does not listen, so a connect to it is refused as to a free port, and no test
  // running beside this one can listen there meanwhile (one did once, and the channel's first
  // connect was taken).
  const std::uint16_t port = FreePortRange(PortBand::kRefusedConnect, 1);
  ASSERT_NE(port, 0);
  plat::SocketHandle held = plat::kInvalidSocket;
  ASSERT_TRUE(plat::CreateTcpSocket(&held).ok());
  ASSERT_TRUE(plat::BindLoopback(held, port).ok());
  auto channel = context_->ConnectChannel(TcpAddress(port).c_str(), kName);
  ASSERT_TRUE(channel);
  const char kDoConnect[] = "Tavrin::TransChannelPrivate::DoConnect";
  ASSERT_TRUE(WaitUntil([&] { return Lines(kDoConnect, "Socket=").size() >= 2; }, 15000));
  std::vector<std::string> attempts = Lines(kDoConnect, "Socket=");
  EXPECT_EQ(std::set<std::string>(attempts.begin(), attempts.end()).size(), 1u);
  EXPECT_EQ(builds_.load(), 1);
  // Refused at once or by its completion, depending on the system; never a new socket.
  EXPECT_GE(log_.CountContaining("Connect error: return=0|") +
                log_.CountContaining("ConnectEx() failed: "),
            1);
  EXPECT_EQ(log_.CountContaining("close_socket=1"), 0);

  // Once the router listens, the first connection carries the very first registration.
  plat::CloseSocket(held);
  FakeRouter router;
  ASSERT_TRUE(router.Start(port));
  ASSERT_TRUE(router.WaitPayloads(0, 1, 15000));
  EXPECT_EQ(router.RawBytes(0), Registration(1));
  EXPECT_EQ(builds_.load(), 1);
}

TEST_F(TransportTest, BindTakesTheNextAssignedPortWhileOneIsInUse) {
  const std::uint16_t first = FreePortRange(PortBand::kTakenPort, 2);
  ASSERT_NE(first, 0);
  plat::Listener taken;
  ASSERT_TRUE(taken.Listen(first).ok());
  std::string range = std::to_string(first) + "-" + std::to_string(first + 1);
  plat::SetEnv("LOGLIBRARY_PORTS", range.c_str());
  Log4::Instance()->Reload();
  Log4::Instance()->SetLevel(LogLevel::kTrace);

  FakeRouter router;
  auto channel = ConnectRegistered(*context_, router);
  ASSERT_TRUE(channel);
  EXPECT_EQ(log_.CountContaining("|AssignPort=" + std::to_string(first)), 1);
  // The connection came from the second port of the range, which is now taken.
  plat::SocketHandle probe = 0;
  ASSERT_TRUE(plat::CreateTcpSocket(&probe).ok());
  EXPECT_EQ(plat::BindLoopback(probe, static_cast<std::uint16_t>(first + 1)).kind,
            plat::ErrorKind::kAddressInUse);
  plat::CloseSocket(probe);
  plat::SetEnv("LOGLIBRARY_PORTS", "");
  Log4::Instance()->Reload();
}

// A bind refused for another reason than a taken address (10013: a port inside a range that
// the system keeps) ends its attempt with the socket closed; the next attempt binds a new
// socket to a new port. The refused sockets are bound for real before the refusal is reported,
// so that a socket kept in use would show: its port would stay taken, and the connect would
// come from it.
TEST_F(TransportTest, RefusedBindClosesItsSocketAndTheNextAttemptTakesANewOneAndANewPort) {
  const std::uint16_t first = FreePortRange(PortBand::kRefusedBind, 9);
  ASSERT_NE(first, 0);
  const std::string range = std::to_string(first) + "-" + std::to_string(first + 8);
  plat::SetEnv("LOGLIBRARY_PORTS", range.c_str());
  Log4::Instance()->Reload();

  struct Binds {
    std::mutex mutex;
    std::vector<std::uint16_t> refused;  // guarded by mutex
    int calls = 0;                       // guarded by mutex
  };
  auto binds = std::make_shared<Binds>();
  TransContextTestPeer::Private(*context_)->SetBindForTesting(
      [binds](plat::SocketHandle socket, std::uint16_t port) {
        plat::SysError bound = plat::BindLoopback(socket, port);
        std::lock_guard<std::mutex> lock(binds->mutex);
        if (++binds->calls > 2 || !bound.ok()) return bound;
        binds->refused.push_back(port);
        return plat::SysError{plat::ErrorKind::kOther, 10013};
      });
  FakeRouter router;
  auto channel = ConnectRegistered(*context_, router);
  ASSERT_TRUE(channel);
  EXPECT_EQ(router.RawBytes(0), Registration(1));
  EXPECT_EQ(log_.Count(LogLevel::kError, "bind() failed: 10013"), 2);
  EXPECT_EQ(log_.CountContaining("ConnectEx() failed: "), 0);

  std::vector<std::uint16_t> refused;
  {
    std::lock_guard<std::mutex> lock(binds->mutex);
    refused = binds->refused;
  }
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_NE(refused[0], refused[1]);
  // Both refused sockets are closed: their ports are free again.
  for (std::uint16_t port : refused) {
    SCOPED_TRACE(port);
    plat::SocketHandle probe = 0;
    ASSERT_TRUE(plat::CreateTcpSocket(&probe).ok());
    EXPECT_TRUE(plat::BindLoopback(probe, port).ok());
    plat::CloseSocket(probe);
  }
  plat::SetEnv("LOGLIBRARY_PORTS", "");
  Log4::Instance()->Reload();
}

TEST_F(TransportTest, SendWhileConnectingFailsAndIsLogged) {
  RefusingPort refusing;
  ASSERT_NE(refusing.Port(), 0);
  auto channel = context_->ConnectChannel(TcpAddress(refusing.Port()).c_str(), kName);
  ASSERT_TRUE(channel);
  EXPECT_FALSE(channel->DoSend("\n2\n{}", 5));
  EXPECT_EQ(log_.CountContaining("WSASend() failed: "), 1);
}

TEST_F(TransportTest, AnyAddressConnectsToLoopback) {
  FakeRouter router;
  ASSERT_TRUE(router.Start());
  std::string address = "tcp://0.0.0.0:" + std::to_string(router.Port());
  auto channel = context_->ConnectChannel(address.c_str(), kName);
  ASSERT_TRUE(router.WaitPayloads(0, 1));
  EXPECT_EQ(router.Payloads(0)[0], Registration(1).substr(Registration(1).find('{')));
}

TEST_F(TransportTest, AddressFileThatAppearsLateIsFollowed) {
  FakeRouter router;
  ASSERT_TRUE(router.Start());
  TempFolder folder;
  std::string path = folder.Path() + "/router.txt";
  auto channel = context_->ConnectChannel(("sock://" + path).c_str(), kName);
  ASSERT_TRUE(channel);
  ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("Thread: id=") >= 1; }));
  folder.Write("router.txt", "  " + router.Address() + " written by the router\n");
  ASSERT_TRUE(router.WaitPayloads(0, 1));
  EXPECT_EQ(router.RawBytes(0), Registration(1));
}

TEST_F(TransportTest, LongRegistrationIsSentWhole) {
  registration_padding_ = 20000;
  FakeRouter router;
  ASSERT_TRUE(router.Start());
  auto channel = context_->ConnectChannel(router.Address().c_str(), kName);
  ASSERT_TRUE(router.WaitPayloads(0, 1));
  EXPECT_EQ(router.RawBytes(0), Registration(1));
}

TEST_F(TransportTest, UnknownAddressFormIsLoggedAndTheChannelKept) {
  auto channel = context_->ConnectChannel("localhost:5000", kName);
  ASSERT_TRUE(channel);
  EXPECT_EQ(log_.Count(LogLevel::kError, "Connect() address format error."), 1);
  EXPECT_EQ(builds_.load(), 0);
}

TEST_F(TransportTest, RecvKeepsArrivalOrderAndGivesUpAfterAboutHalfASecond) {
  auto channel = context_->ConnectChannel("nowhere", kName);
  ASSERT_TRUE(channel);
  TransChannelPrivate* impl = TransChannelTestPeer::Private(*channel);
  // Queued payloads come out in order without a wait: a Recv that waited its half second for
  // each would need 20 s for these, many times the (scaled) limit.
  constexpr int kQueued = 40;
  for (int i = 0; i < kQueued; ++i) {
    const std::string text = R"({"Sequence":")" + std::to_string(i) + R"("})";
    impl->PushPacket(text.c_str(), static_cast<int>(text.size()));
  }
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kQueued; ++i) EXPECT_EQ(channel->Recv().GetSequence(), std::to_string(i));
  EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(4000));

  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(channel->Recv().Empty());
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(450));
  EXPECT_LT(waited, Scaled(5000));
}

// RecvWithText hands out the payload with its message when the message writes back to it, and
// no text otherwise.
TEST_F(TransportTest, RecvWithTextGivesThePayloadOnlyWhenItIsTheCompactJson) {
  auto channel = context_->ConnectChannel("nowhere", kName);
  ASSERT_TRUE(channel);
  TransChannelPrivate* impl = TransChannelTestPeer::Private(*channel);
  const std::string payloads[] = {R"({"Receiver":"All","Sequence":"1"})",
                                  R"({"Sequence":"2","Receiver":"All"})"};
  for (const std::string& payload : payloads) {
    impl->PushPacket(payload.c_str(), static_cast<int>(payload.size()));
  }
  std::string text = "left over";
  Package first = channel->RecvWithText(&text);
  EXPECT_EQ(first.GetSequence(), "1");
  EXPECT_EQ(text, payloads[0]);
  Package second = channel->RecvWithText(&text);
  EXPECT_EQ(second.GetSequence(), "2");
  EXPECT_EQ(text, "");
  EXPECT_EQ(second.ChannelId(), impl->Id());
}

// A message handed back is read into again, unless something else still holds it: a copy of
// it stays as it was.
TEST_F(TransportTest, ReuseReadsTheNextMessageIntoOneNothingElseHolds) {
  auto channel = context_->ConnectChannel("nowhere", kName);
  ASSERT_TRUE(channel);
  TransChannelPrivate* impl = TransChannelTestPeer::Private(*channel);
  for (const std::string payload : {R"({"Parameter":{"Func":"1"},"Sequence":"1"})",
                                    R"({"Parameter":{"Func":"2"},"Sequence":"2"})",
                                    R"({"Parameter":{"Func":"3"},"Sequence":"3"})"}) {
    impl->PushPacket(payload.c_str(), static_cast<int>(payload.size()));
  }
  Package first = channel->Recv();
  const Json::Value* first_parameter = &first.Root()["Parameter"];
  channel->Reuse(std::move(first));
  Package second = channel->Recv();
  EXPECT_EQ(&second.Root()["Parameter"], first_parameter);
  EXPECT_EQ(second.ToString(), R"({"Parameter":{"Func":"2"},"Sequence":"2"})");
  EXPECT_EQ(second.ChannelId(), impl->Id());

  const Package kept = second;
  Parameter view = second.ViewParameter();
  channel->Reuse(std::move(second));
  Package third = channel->Recv();
  EXPECT_NE(&third.Root()["Parameter"], first_parameter);
  EXPECT_EQ(third.GetSequence(), "3");
  EXPECT_EQ(kept.ToString(), R"({"Parameter":{"Func":"2"},"Sequence":"2"})");
  EXPECT_EQ(view.GetString("Func"), "2");
}

// Close frees nothing that a later push, pop or send would touch, and may come again.
TEST_F(TransportTest, CloseMayBeRepeatedAndLeavesPushPopAndSendSafe) {
  auto channel = context_->ConnectChannel("nowhere", kName);
  ASSERT_TRUE(channel);
  TransChannelPrivate* impl = TransChannelTestPeer::Private(*channel);
  impl->PushPacket(R"({"Sequence":"1"})", 16);
  EXPECT_TRUE(impl->Close());
  EXPECT_TRUE(impl->Close());
  impl->PushPacket(R"({"Sequence":"2"})", 16);
  EXPECT_EQ(channel->Recv().GetSequence(), "1");
  EXPECT_EQ(channel->Recv().GetSequence(), "2");
  EXPECT_TRUE(channel->Recv().Empty());
  EXPECT_FALSE(channel->DoSend("\n2\n{}", 5));
  EXPECT_EQ(impl->OutstandingSendBytes(), 0u);
  EXPECT_EQ(log_.CountContaining("WSASend() failed: "), 1);
}

TEST_F(TransportTest, PayloadIsCutAtItsFirstNul) {
  auto channel = context_->ConnectChannel("nowhere", kName);
  ASSERT_TRUE(channel);
  TransChannelTestPeer::Private(*channel)->PushPacket("ab\0cd", 5);
  char* text = TransChannelTestPeer::Private(*channel)->PopPacket();
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "ab");
  std::free(text);
}

TEST_F(TransportTest, ChannelIdsCountFromOne) {
  auto first = context_->ConnectChannel("nowhere", kName);
  auto second = context_->ConnectChannel("nowhere", "Other");
  ASSERT_TRUE(first && second);
  // The second channel joins the first one's port: no new workers.
  int workers = TransContextPrivate::WorkerCount(plat::LogicalProcessorCount());
  ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining(" start.") == workers; }));
  EXPECT_EQ(log_.CountContaining("Work Thread " + std::to_string(workers) + " start."), 0);
  // ctest runs each case in a process of its own, and then these are the process's first
  // channels; a run of the whole binary has made others before them.
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
    EXPECT_EQ(TransChannelTestPeer::Private(*first)->Id(), 1);
  }
  const int second_id = TransChannelTestPeer::Private(*second)->Id();
  EXPECT_EQ(second_id, TransChannelTestPeer::Private(*first)->Id() + 1);
  TransChannelTestPeer::Private(*second)->PushPacket("{}", 2);
  EXPECT_EQ(second->Recv().ChannelId(), second_id);
}

TEST_F(TransportTest, NamesAreKeptOnceEach) {
  auto channel = context_->ConnectChannel("nowhere", kName);
  ASSERT_TRUE(channel);
  TransChannelPrivate* impl = TransChannelTestPeer::Private(*channel);
  impl->AddName("Second");
  impl->AddName(kName);
  impl->AddName("Second");
  EXPECT_EQ(impl->Names(), std::string(kName) + "|Second");
}

TEST_F(TransportTest, TearsDownWhileConnectingWithoutTheStopFlag) {
  RefusingPort refusing;
  ASSERT_NE(refusing.Port(), 0);
  auto channel = context_->ConnectChannel(TcpAddress(refusing.Port()).c_str(), kName);
  ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining("Thread: id=") >= 1; }));
  channel.reset();
  auto start = std::chrono::steady_clock::now();
  context_.reset();  // the retry thread is woken, not waited out
  EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(5000));
}

// Once the stop flag is set, a reconnect starts no connect-retry thread: the module may be
// unloading, when a new thread could not begin before the unload is over.
TEST_F(TransportTest, ReconnectOnceStoppingStartsNoRetryThread) {
  FakeRouter router;
  auto channel = ConnectRegistered(*context_, router);
  ASSERT_TRUE(channel);
  const int started = log_.CountContaining("Create Thread: id=");
  EXPECT_EQ(started, 1);
  stop_ = true;
  EXPECT_TRUE(TransChannelTestPeer::Private(*channel)->ReConnect(false));
  EXPECT_EQ(log_.CountContaining("Create Thread: id="), started);
  EXPECT_EQ(log_.Count(LogLevel::kInfo, "Stopping: no connect-retry thread is started."), 1);
}

TEST_F(TransportTest, TearsDownWithAReceiveAndSendsPending) {
  FakeRouter router;
  auto channel = ConnectRegistered(*context_, router);
  ASSERT_TRUE(channel);
  std::string connected = "Channel " + std::string(kName) + "(" +
                          std::to_string(TransChannelTestPeer::Private(*channel)->Id()) + ")(" +
                          router.Address() + ") connected.";
  ASSERT_TRUE(WaitUntil([&] { return log_.Count(LogLevel::kInfo, connected) == 1; }));
  std::string big = FakeRouter::Frame(std::string(200000, 'x'));
  for (int i = 0; i < 20; ++i) channel->DoSend(big.data(), static_cast<int>(big.size()));
  TransChannelTestPeer::Private(*channel)->PushPacket("{}", 2);  // left queued
  stop_ = true;
  context_.reset();
}

}  // namespace
}  // namespace Tavrin::test
