/*
 * Drives a transport context and its private part through construction, start-up and destruction,
 * and judges several outcomes by captured log lines. Each context borrows a stop flag declared
 * before it, so the flag outlives the workers that read it. Where shutdown itself is under test,
 * the context sits in an inner block and the log is checked after that block closes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "framework/transport/TransChannel.h"
#include "framework/transport/TransContext.h"
#include "framework/transport/TransContextPrivate.h"
#include "platform/Socket.h"
#include "tests/support/TestSupport.h"

namespace Tavrin {
namespace {

TEST(TransContextTest, WorkerCountIsHalfTheProcessorsButAtLeastTwo) {
  // Halving rounds down, so 7 gives 3 and 15 gives 7; 1 would give 0 and is raised to 2.
  const std::pair<unsigned, int> kCases[] = {{1, 2}, {4, 2}, {5, 2}, {6, 3},
                                             {7, 3}, {8, 4}, {15, 7}};
  for (const auto& [processors, workers] : kCases) {
    SCOPED_TRACE(processors);
    EXPECT_EQ(TransContextPrivate::WorkerCount(processors), workers);
  }
}

TEST(TransContextTest, WorkersStartOnceAndEachEndsOnAnExitPacket) {
  test::LogCapture log;
  std::atomic<bool> stop{false};
  {
    TransContextPrivate context(&stop, 8);
    ASSERT_TRUE(context.DoCreateIoCompletionPort());
    // A repeated call must succeed without adding workers: 8 still yields 4, each index logging
    // its start once.
    ASSERT_TRUE(context.DoCreateIoCompletionPort());
    // Workers log from their own threads, so the start lines have to be polled for.
    ASSERT_TRUE(test::WaitUntil([&] { return log.CountContaining("Work Thread ") == 4; }));
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(log.Count(LogLevel::kInfo, "Work Thread " + std::to_string(i) + " start."), 1);
    }
  }
  // Destruction waits for the workers, so every one has ended by now.
  EXPECT_EQ(log.Count(LogLevel::kInfo, "EXIT_SIGN == pCustomKey"), 4);
  EXPECT_EQ(log.TraceEnds("Tavrin::TransContextPrivate::WorkThread").size(), 4u);
}

TEST(TransContextTest, WorkersThatWakeToTheStopFlagEndWithoutTheExitLine) {
  test::LogCapture log;
  std::atomic<bool> stop{false};
  {
    TransContextPrivate context(&stop, 4);
    ASSERT_TRUE(context.DoCreateIoCompletionPort());
    ASSERT_TRUE(test::WaitUntil([&] { return log.CountContaining(" start.") == 2; }));
    // Set before the block closes, so workers woken by the destruction find the flag already true.
    stop = true;
  }
  EXPECT_EQ(log.Count(LogLevel::kInfo, "EXIT_SIGN == pCustomKey"), 0);
  std::vector<std::string> ends = log.TraceEnds("Tavrin::TransContextPrivate::WorkThread");
  // The workers may end in either order.
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<std::string>{"Work Thread 0 end.", "Work Thread 1 end."}));
}

TEST(TransContextTest, ContextThatNeverConnectedShutsDownQuietly) {
  test::LogCapture log;
  std::atomic<bool> stop{false};
  { TransContext context(&stop); }
  EXPECT_EQ(log.CountContaining("Work Thread"), 0);
  EXPECT_EQ(log.TraceEnds("Tavrin::TransContext::~TransContext").size(), 1u);
}

TEST(TransContextTest, InitializeAlwaysSucceeds) {
  test::LogCapture log;
  std::atomic<bool> stop{false};
  TransContext context(&stop);
  EXPECT_TRUE(context.Initialize("Business_Test", nullptr));
  EXPECT_EQ(log.TraceEnds("Tavrin::TransContextPrivate::Initialize"),
            std::vector<std::string>{"Return: True"});
}

// The sockets library's start count is the process's: a context whose start failed must not
// end a start of the host's (win32: sockets fail with "not initialised" afterwards).
TEST(TransContextTest, ASocketStartThatFailedIsNotEnded) {
  test::LogCapture log;
  ASSERT_TRUE(plat::StartSockets().ok());  // the host's own
  std::atomic<bool> stop{false};
  {
    // Stands in for the real start and fails without raising the process's count, which stays at
    // the host's one.
    TransContextPrivate context(&stop, 2, [] {
      return plat::SysError{plat::ErrorKind::kOther, 10091};
    });
    stop = true;
  }
  EXPECT_EQ(log.Count(LogLevel::kError, "WSAStartup() failed: 10091"), 1);
  plat::SocketHandle socket = plat::kInvalidSocket;
  // Had the context ended the host's start, the count would be zero and this creation would fail.
  EXPECT_TRUE(plat::CreateTcpSocket(&socket).ok());
  if (socket != plat::kInvalidSocket) plat::CloseSocket(socket);
  // Balances the start made at the top of the test.
  plat::EndSockets();
}

// A channel without a private part, owned by the test.
class BareChannel : public TransChannel {};

TEST(TransContextTest, DefaultChannelIsAWeakReference) {
  std::atomic<bool> stop{false};
  TransContext context(&stop);
  EXPECT_EQ(context.DefaultChannel(), nullptr);
  auto channel = std::make_shared<BareChannel>();
  context.SetDefaultChannel(channel);
  EXPECT_EQ(context.DefaultChannel(), channel);
  // Drops the only strong reference; a context that shared ownership would still return the
  // channel below.
  channel.reset();
  EXPECT_EQ(context.DefaultChannel(), nullptr);
}

}  // namespace
}  // namespace Tavrin
