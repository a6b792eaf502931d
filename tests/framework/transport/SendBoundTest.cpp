// The send bound against a stand-in router: while the router reads, every frame up to the
// largest the framing carries goes, also while others are in flight; while it does not read,
// the bytes outstanding stay within the bound, senders wait for room, and each wait ends on
// the stop, a lost connection or a stall with a logged refusal. The thread that takes the
// channel's messages never waits.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/transport/TransChannel.h"
#include "framework/transport/TransChannelPrivate.h"
#include "platform/Event.h"
#include "platform/Socket.h"
#include "tests/framework/transport/TransportFixture.h"

namespace Tavrin::test {
namespace {

constexpr char kName[] = "Business_Test_Router";
constexpr char kRefused[] = "DoSend() refused: ";
constexpr std::size_t kBound = TransChannelPrivate::kSendLimitBytes;
// Long enough that only what a test does ends a wait.
constexpr int kNoStallMs = 600000;

// A payload of `size` bytes that starts with `tag` and a space.
std::string Payload(const std::string& tag, std::size_t size) {
  std::string payload = tag + " ";
  payload.resize(size, 'x');
  return payload;
}

// Waits for `event`, long enough that only what a test does ends the wait.
bool Signaled(plat::Event& event) {
  return event.Wait(static_cast<std::uint32_t>(Scaled(20000).count())) ==
         plat::WaitResult::kSignaled;
}

class SendBoundTest : public TransportTest {
 protected:
  void TearDown() override {
    // Ends any wait a failed test left, and any filler, before the futures that wait for them go.
    stop_ = true;
    enough_ = true;
    if (channel_) channel_->WakeReceiver();
    for (std::future<bool>& pending : pending_) {
      if (pending.valid()) pending.wait();
    }
    TransportTest::TearDown();
  }

  // Starts the router, connects the channel and waits until it is connected.
  void Connect() {
    ASSERT_TRUE(router_.Start());
    channel_ = context_->ConnectChannel(router_.Address().c_str(), kName);
    ASSERT_TRUE(channel_);
    ASSERT_TRUE(router_.WaitPayloads(0, 1));
    const std::string connected = "Channel " + std::string(kName) + "(" +
                                  std::to_string(Impl()->Id()) + ")(" + router_.Address() +
                                  ") connected.";
    ASSERT_TRUE(WaitUntil([&] { return log_.Count(LogLevel::kInfo, connected) == 1; }));
  }

  TransChannelPrivate* Impl() const { return TransChannelTestPeer::Private(*channel_); }

  bool Send(const std::string& payload) const {
    const std::string frame = FakeRouter::Frame(payload);
    return channel_->DoSend(frame.data(), static_cast<int>(frame.size()));
  }

  // Runs `work` on a thread of its own (the test's main thread may have taken messages off a
  // channel before, which makes it a thread that never waits for room).
  std::future<bool>& Start(std::function<bool()> work) {
    pending_.push_back(std::async(std::launch::async, std::move(work)));
    return pending_.back();
  }

  static bool Ready(std::future<bool>& pending, int limit_ms = 20000) {
    return pending.wait_for(Scaled(limit_ms)) == std::future_status::ready;
  }

  // Sends 1 MB frames on a thread of its own until one returns false (then false) or the test
  // has had enough_ (then true); *sent counts those that went. Waits until that thread waits
  // for room with the next frame not fitting beside the bytes outstanding. (While the router
  // does not read, sends still complete for a while as the system's buffers take their bytes;
  // under wine such a completion can come after the sender began to wait, and until the woken
  // sender has taken its room again, less is outstanding.)
  std::future<bool>& FillUntilWaiting(std::atomic<int>* sent) {
    std::future<bool>& filler = Start([this, sent] {
      while (!enough_.load()) {
        if (!Send(Payload(std::to_string(sent->load()), 1 << 20))) return false;
        ++*sent;
      }
      return enough_.load();
    });
    EXPECT_TRUE(WaitUntil(
        [&] {
          return Impl()->WaitingSends() == 1 &&
                 Impl()->OutstandingSendBytes() + (1 << 20) + 64 > kBound;
        },
        30000));
    return filler;
  }

  // Holds the completion report of the next send of held_.size bytes on its worker: sets
  // held_.taken, waits for held_.release, then reports held_.written bytes written (all of
  // them while that is kAllWritten). Once only, until held_.size is set again.
  static constexpr std::uint32_t kAllWritten = ~std::uint32_t{0};
  struct HeldReport {
    std::atomic<std::uint32_t> size{0};
    std::atomic<std::uint32_t> written{kAllWritten};
    plat::Event taken;
    plat::Event release;
  };
  void HoldReport() {
    TransContextTestPeer::Private(*context_)->SetSendReportForTesting([this](std::uint32_t bytes) {
      std::uint32_t expected = bytes;
      if (!held_.size.compare_exchange_strong(expected, 0)) return bytes;
      held_.taken.Set();
      EXPECT_TRUE(Signaled(held_.release));
      const std::uint32_t written = held_.written.load();
      return written == kAllWritten ? bytes : written;
    });
  }

  FakeRouter router_;
  HeldReport held_;  // outlives the context, whose workers use it
  std::shared_ptr<TransChannel> channel_;
  std::deque<std::future<bool>> pending_;  // a deque: Start hands out references
  // Ends a filler between two sends. The stop does not end one by itself: its send is then
  // refused once no room is left (at once, or by ending its wait), so that a test of the stop
  // sees that refusal whether the filler was waiting at that moment or a completion that came
  // late (under wine) had just let it go on.
  std::atomic<bool> enough_{false};
};

TEST_F(SendBoundTest, LargestFramesGoWhileOthersAreInFlight) {
  Connect();
  // An event and its answer, each above the bound on its own, from two threads at once; the
  // answer has the largest payload the framing carries.
  const std::string event = Payload("event", 9000000);
  const std::string answer = Payload("answer", TransChannelPrivate::kLargestFrameBytes - 9);
  ASSERT_EQ(FakeRouter::Frame(answer).size(), TransChannelPrivate::kLargestFrameBytes);
  std::future<bool>& first = Start([&] { return Send(event); });
  std::future<bool>& second = Start([&] { return Send(answer); });
  ASSERT_TRUE(Ready(first));
  ASSERT_TRUE(Ready(second));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  ASSERT_TRUE(router_.WaitPayloads(0, 3, 30000));
  std::vector<std::string> payloads = router_.Payloads(0);
  ASSERT_EQ(payloads.size(), 3u);
  // Either may be posted first.
  if (payloads[1].size() != event.size()) std::swap(payloads[1], payloads[2]);
  EXPECT_TRUE(payloads[1] == event);
  EXPECT_TRUE(payloads[2] == answer);
  EXPECT_EQ(log_.CountContaining(kRefused), 0);
  EXPECT_TRUE(WaitUntil([&] { return Impl()->OutstandingSendBytes() == 0; }));
}

// The system may report a send done with fewer bytes written than were posted: the rest is
// posted again from where it stopped, and only then is the send done. A short report is
// brought about here after the whole frame went, so what it left unwritten arrives twice.
TEST_F(SendBoundTest, AShortCompletionIsFollowedByTheRest) {
  std::atomic<std::uint32_t> shorten{0};  // the size of the frame to report short, once
  std::atomic<std::uint32_t> reported{0};
  TransContextTestPeer::Private(*context_)->SetSendReportForTesting([&](std::uint32_t bytes) {
    std::uint32_t expected = bytes;
    return shorten.compare_exchange_strong(expected, 0) ? reported.load() : bytes;
  });
  Connect();
  const std::size_t before = router_.RawBytes(0).size();
  std::string expected;
  for (std::uint32_t written : {0u, 1000u}) {
    SCOPED_TRACE(written);
    const std::string frame = FakeRouter::Frame(Payload("frame" + std::to_string(written), 200000));
    reported = written;
    shorten = static_cast<std::uint32_t>(frame.size());
    ASSERT_TRUE(channel_->DoSend(frame.data(), static_cast<int>(frame.size())));
    expected += frame + frame.substr(written);
    ASSERT_TRUE(WaitUntil([&] { return router_.RawBytes(0).size() >= before + expected.size(); }));
    EXPECT_TRUE(WaitUntil([&] { return Impl()->OutstandingSendBytes() == 0; }));
    EXPECT_EQ(shorten.load(), 0u);
  }
  EXPECT_TRUE(router_.RawBytes(0).substr(before) == expected);
  EXPECT_EQ(log_.CountContaining("Send socket error"), 0);
}

// Where the system may report a send short (wine), the channel posts one send at a time: the
// rest of a frame reported short goes before the frames sent while its completion was being
// taken. The report of the first frame is held until four more were sent, and is then short.
TEST_F(SendBoundTest, TheRestOfAShortSendGoesBeforeTheSendsMadeMeanwhile) {
  HoldReport();
  Connect();
  ASSERT_TRUE(WaitUntil([&] { return Impl()->OutstandingSendBytes() == 0; }));
  Impl()->SetSendsOneAtATimeForTesting(true);
  const std::size_t before = router_.RawBytes(0).size();
  std::string expected;
  for (std::uint32_t written : {0u, 1000u}) {
    SCOPED_TRACE(written);
    const std::string first = FakeRouter::Frame(Payload("first" + std::to_string(written), 200000));
    held_.written = written;
    held_.size = static_cast<std::uint32_t>(first.size());
    ASSERT_TRUE(channel_->DoSend(first.data(), static_cast<int>(first.size())));
    ASSERT_TRUE(Signaled(held_.taken));
    expected += first + first.substr(written);
    // Those waiting when a send completes go together, up to a size: the third goes with the
    // second, the fourth (larger than that size) on its own, and the fifth after it.
    const std::pair<const char*, std::size_t> meanwhile[] = {
        {"second", 1000}, {"third", 1000}, {"fourth", 100000}, {"fifth", 1000}};
    static_assert(100000 > TransChannelPrivate::kMergeBytes, "the fourth goes on its own");
    for (const auto& [tag, size] : meanwhile) {
      const std::string frame = FakeRouter::Frame(Payload(tag, size));
      ASSERT_TRUE(channel_->DoSend(frame.data(), static_cast<int>(frame.size())));
      expected += frame;
    }
    held_.release.Set();
    ASSERT_TRUE(WaitUntil([&] { return router_.RawBytes(0).size() >= before + expected.size(); }));
    EXPECT_TRUE(WaitUntil([&] { return Impl()->OutstandingSendBytes() == 0; }));
  }
  EXPECT_TRUE(router_.RawBytes(0).substr(before) == expected);
  EXPECT_EQ(log_.CountContaining("Send socket error"), 0);
}

// Sends that wait their turn when the channel closes or the connection is lost are freed, and
// their room with them: nothing stays outstanding for the context to wait for, and nothing
// meant for a lost connection goes on the next one.
TEST_F(SendBoundTest, SendsWaitingToBePostedGoWithTheCloseOrTheLostConnection) {
  HoldReport();
  Connect();
  const std::string lost = "Dropped 3 sends that waited to be posted: the connection is lost.";
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "lost connection");
    ASSERT_TRUE(WaitUntil([&] { return Impl()->OutstandingSendBytes() == 0; }));
    ASSERT_TRUE(router_.WaitConnections(close ? 2 : 1));
    const int connection = router_.Connections() - 1;
    ASSERT_TRUE(router_.WaitPayloads(connection, 1));
    Impl()->SetSendsOneAtATimeForTesting(true);
    const std::string first = FakeRouter::Frame(Payload("first", 200000));
    held_.size = static_cast<std::uint32_t>(first.size());
    ASSERT_TRUE(channel_->DoSend(first.data(), static_cast<int>(first.size())));
    ASSERT_TRUE(Signaled(held_.taken));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send(Payload("later" + std::to_string(i), 1000)));
    EXPECT_GT(Impl()->OutstandingSendBytes(), first.size());
    if (close) {
      Impl()->Close();
    } else {
      router_.CloseConnection(connection);
      ASSERT_TRUE(WaitUntil([&] { return log_.CountContaining(lost) == 1; }));
    }
    held_.release.Set();
    EXPECT_TRUE(WaitUntil([&] { return Impl()->OutstandingSendBytes() == 0; }));
    if (close) {
      // The receive cancelled by the close reports its end on a worker of its own time.
      EXPECT_TRUE(WaitUntil([&] { return !Impl()->OperationsPending(); }));
    }
  }
  // None of the later frames went, neither on their connection nor on the next one.
  ASSERT_TRUE(WaitUntil([&] { return router_.PeerClosed(1); }));
  for (int connection : {0, 1}) {
    for (const std::string& payload : router_.Payloads(connection)) {
      EXPECT_EQ(payload.rfind("later", 0), std::string::npos) << connection;
    }
  }
  EXPECT_EQ(log_.CountContaining("WSASend() failed"), 0);
}

// Where the platform can tell that a send was written whole on the sender's own call, its
// room is back when DoSend returns: no worker had to take a completion for it first. That
// holds also where sends go one at a time.
TEST_F(SendBoundTest, ASendWrittenWholeAtOnceHasGivenItsRoomBackWhenDoSendReturns) {
  Connect();
  std::size_t arrived = 1;  // the registration
  for (const bool one_at_a_time : {false, true}) {
    ASSERT_TRUE(WaitUntil([&] { return Impl()->OutstandingSendBytes() == 0; }));
    Impl()->SetSendsOneAtATimeForTesting(one_at_a_time);
    for (int i = 0; i < 3; ++i) {
      const std::string tag = std::string(one_at_a_time ? "one" : "any") + std::to_string(i);
      ASSERT_TRUE(Send(Payload(tag, 200)));
      if (plat::SendsCanFinishAtOnce()) {
        EXPECT_EQ(Impl()->OutstandingSendBytes(), 0u) << tag;
      }
      ASSERT_TRUE(router_.WaitPayloads(0, ++arrived)) << tag;
      EXPECT_EQ(router_.Payloads(0).back().substr(0, tag.size()), tag);
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return Impl()->OutstandingSendBytes() == 0; }));
}

// Sends a batch holds are finished by its flush when it writes them whole: their room is back
// when Flush returns.
TEST_F(SendBoundTest, HeldSendsWrittenWholeHaveGivenTheirRoomBackWhenTheFlushReturns) {
  Connect();
  ASSERT_TRUE(router_.WaitPayloads(0, 1));  // the registration
  ASSERT_TRUE(WaitUntil([&] { return Impl()->OutstandingSendBytes() == 0; }));
  plat::SendBatch batch;
  {
    plat::SendBatch::Holding held(&batch);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send(Payload("held" + std::to_string(i), 200)));
  }
  if (plat::SendBatchHolds()) {
    EXPECT_GT(Impl()->OutstandingSendBytes(), 0u);
  }
  batch.Flush();
  if (plat::SendBatchHolds()) {
    EXPECT_EQ(Impl()->OutstandingSendBytes(), 0u);
  }
  ASSERT_TRUE(router_.WaitPayloads(0, 4));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(router_.Payloads(0)[static_cast<std::size_t>(i) + 1].substr(0, 5),
              "held" + std::to_string(i));
  }
  EXPECT_TRUE(WaitUntil([&] { return Impl()->OutstandingSendBytes() == 0; }));
}

TEST_F(SendBoundTest, FramesSentBackToBackArriveWholeAndInOrderWithinTheBound) {
  constexpr int kFrames = 100;
  constexpr std::size_t kSize = 1 << 20;
  std::mutex mutex;
  std::vector<std::string> arrived;  // guarded by mutex: each payload's tag, or "bad"
  std::atomic<std::size_t> most_outstanding{0};
  std::atomic<TransChannelPrivate*> impl{nullptr};
  router_.SetObserver([&](int, const std::string& payload) {
    if (payload.rfind("{", 0) == 0) return;  // the registration
    const std::size_t outstanding = impl.load()->OutstandingSendBytes();
    if (outstanding > most_outstanding.load()) most_outstanding = outstanding;
    std::lock_guard<std::mutex> lock(mutex);
    const std::string tag = payload.substr(0, payload.find(' '));
    arrived.push_back(payload == Payload(tag, kSize) ? tag : "bad");
  });
  Connect();
  impl = Impl();
  std::future<bool>& sender = Start([&] {
    bool all = true;
    for (int i = 0; i < kFrames; ++i) all = Send(Payload(std::to_string(i), kSize)) && all;
    return all;
  });
  ASSERT_TRUE(Ready(sender, 60000));
  EXPECT_TRUE(sender.get());
  ASSERT_TRUE(router_.WaitPayloads(0, kFrames + 1, 60000));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(arrived.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(arrived[i], std::to_string(i));
  EXPECT_LE(most_outstanding.load(), kBound);
  EXPECT_EQ(log_.CountContaining(kRefused), 0);
}

// How a wait for room ends while the router does not read.
enum class WaitEnd { kStop, kConnectionLost, kStall };

class SendWaitEndTest : public SendBoundTest, public ::testing::WithParamInterface<WaitEnd> {};

TEST_P(SendWaitEndTest, WaitingSendIsGivenUpLoggedAndReportedFalse) {
  Connect();
  Impl()->SetSendStallForTesting(kNoStallMs);
  router_.SetReading(false);
  std::atomic<int> sent{0};
  std::future<bool>& filler = FillUntilWaiting(&sent);
  // Waiting, not refused (FillUntilWaiting saw the next frame not fit beside the bytes
  // outstanding), and those stay within the bound.
  EXPECT_FALSE(Ready(filler, 0));
  EXPECT_LE(Impl()->OutstandingSendBytes(), kBound);
  EXPECT_EQ(log_.CountContaining(kRefused), 0);
  switch (GetParam()) {
    case WaitEnd::kStop:
      stop_ = true;
      Impl()->WakeReceiver();
      break;
    case WaitEnd::kConnectionLost:
      router_.CloseConnection(0);
      break;
    case WaitEnd::kStall:
      // No send completes: the wait gives up once the stall time has passed.
      Impl()->SetSendStallForTesting(100);
      break;
  }
  ASSERT_TRUE(Ready(filler));
  EXPECT_FALSE(filler.get());
  EXPECT_EQ(Impl()->WaitingSends(), 0);
  EXPECT_GT(sent.load(), 0);
  if (GetParam() == WaitEnd::kConnectionLost) {
    // The failed sends of the lost connection may bring room before the loss is handled:
    // then the frame is posted on the dead socket, which fails and is logged as well.
    EXPECT_EQ(log_.CountContaining(kRefused) + log_.CountContaining("WSASend() failed: "), 1);
  } else {
    EXPECT_EQ(log_.CountContaining(kRefused), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, SendWaitEndTest,
                         ::testing::Values(WaitEnd::kStop, WaitEnd::kConnectionLost,
                                           WaitEnd::kStall),
                         [](const ::testing::TestParamInfo<WaitEnd>& end) {
                           switch (end.param) {
                             case WaitEnd::kStop:
                               return std::string("OnTheStop");
                             case WaitEnd::kConnectionLost:
                               return std::string("OnALostConnection");
                             case WaitEnd::kStall:
                               return std::string("OnAStall");
                           }
                           return std::string("Unknown");
                         });

TEST_F(SendBoundTest, AfterAStallSendsAreRefusedAtOnceUntilTheRouterReadsAgain) {
  Connect();
  Impl()->SetSendStallForTesting(kNoStallMs);
  router_.SetReading(false);
  std::atomic<int> sent{0};
  std::future<bool>& filler = FillUntilWaiting(&sent);
  Impl()->SetSendStallForTesting(100);
  ASSERT_TRUE(Ready(filler));
  EXPECT_FALSE(filler.get());
  // Stalled: a send without room is refused without a wait, however long the stall time.
  Impl()->SetSendStallForTesting(kNoStallMs);
  std::future<bool>& refused = Start([&] { return Send(Payload("refused", 1 << 20)); });
  ASSERT_TRUE(Ready(refused));
  EXPECT_FALSE(refused.get());
  EXPECT_EQ(log_.CountContaining(kRefused), 2);

  // The router reads again: what went arrives whole and in order. Once a send completed, a
  // send that needs to wait for room goes once room comes.
  const std::size_t stalled = Impl()->OutstandingSendBytes();
  router_.SetReading(true);
  ASSERT_TRUE(WaitUntil([&] { return Impl()->OutstandingSendBytes() < stalled; }, 30000));
  std::future<bool>& after = Start([&] {
    bool all = true;
    for (int i = 0; i < 8; ++i) all = Send(Payload("after" + std::to_string(i), 1 << 20)) && all;
    return all;
  });
  ASSERT_TRUE(Ready(after, 60000));
  EXPECT_TRUE(after.get());
  ASSERT_TRUE(router_.WaitPayloads(0, 1 + sent.load() + 8, 60000));
  const std::vector<std::string> payloads = router_.Payloads(0);
  ASSERT_EQ(payloads.size(), 1u + sent.load() + 8);
  for (int i = 0; i < sent.load(); ++i) {
    EXPECT_TRUE(payloads[1 + i] == Payload(std::to_string(i), 1 << 20)) << i;
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(payloads[1 + sent.load() + i] == Payload("after" + std::to_string(i), 1 << 20));
  }
  EXPECT_EQ(log_.CountContaining(kRefused), 2);
}

TEST_F(SendBoundTest, ReceiveThreadTakesAnswersAndNeverWaitsWhileAnotherSenderWaits) {
  Connect();
  Impl()->SetSendStallForTesting(kNoStallMs);
  router_.SetReading(false);
  std::atomic<int> sent{0};
  std::future<bool>& filler = FillUntilWaiting(&sent);

  // The receive thread takes an answer while the other sender waits, then sends: under the
  // larger bound of a thread that must not wait its sends go at once, past it they are
  // refused at once.
  ASSERT_TRUE(router_.SendFrame(0, R"({"MsgType":"Response","Sequence":"77"})"));
  std::atomic<int> receiver_sent{0};
  std::future<bool>& receiver = Start([&] {
    Package answer;
    for (int i = 0; i < 100 && answer.Empty(); ++i) answer = channel_->Recv();
    if (answer.GetSequence() != "77") return false;
    while (Send(Payload("r" + std::to_string(receiver_sent.load()), 1 << 20))) ++receiver_sent;
    return true;
  });
  ASSERT_TRUE(Ready(receiver));
  EXPECT_TRUE(receiver.get());
  EXPECT_EQ(Impl()->WaitingSends(), 1);
  EXPECT_FALSE(Ready(filler, 0));
  EXPECT_GT(receiver_sent.load(), 0);
  EXPECT_LE(Impl()->OutstandingSendBytes(), TransChannelPrivate::kNoWaitSendLimitBytes);
  EXPECT_EQ(log_.CountContaining(kRefused), 1);

  // The router reads again: the waiting sender goes on, and everything that went arrives.
  const int filler_before = sent.load();
  router_.SetReading(true);
  ASSERT_TRUE(WaitUntil([&] { return sent.load() > filler_before; }, 30000));
  enough_ = true;
  ASSERT_TRUE(Ready(filler, 60000));
  EXPECT_TRUE(filler.get());
  ASSERT_TRUE(router_.WaitPayloads(0, 1 + sent.load() + receiver_sent.load(), 60000));
  EXPECT_EQ(router_.Payloads(0).size(), 1u + sent.load() + receiver_sent.load());
  EXPECT_EQ(log_.CountContaining(kRefused), 1);
}

}  // namespace
}  // namespace Tavrin::test
