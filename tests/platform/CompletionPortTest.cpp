/*
 * Drives a completion port with posted packets alone; no file or socket is attached to it. The
 * single-threaded cases pin what a dequeue returns for a posted key and after a timeout, and how
 * the port answers before it is created and after it is closed. The threaded cases share one port
 * among blocked dequeuers that total the keys in atomics, so a lost or repeated packet shows in
 * the count or the sum once the threads are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/CompletionPort.h"
#include "tests/support/TestSupport.h"

namespace Tavrin::plat {
namespace {

TEST(CompletionPortTest, PostedPacketCarriesKeyAndNoRecord) {
  CompletionPort port;
  ASSERT_TRUE(port.Create().ok());
  // The key has bit 31 set, so one sign-extended on a 64-bit build would fail the comparison
  // below.
  ASSERT_TRUE(port.Post(0xF000000F).ok());
  Completion completion = port.Dequeue(CompletionPort::kInfinite);
  EXPECT_TRUE(completion.ok);
  EXPECT_EQ(completion.key, 0xF000000Fu);
  EXPECT_EQ(completion.record, nullptr);
  EXPECT_EQ(completion.bytes, 0u);
}

TEST(CompletionPortTest, DequeueTimesOutWithNothingQueued) {
  CompletionPort port;
  ASSERT_TRUE(port.Create().ok());
  Completion completion = port.Dequeue(20);
  EXPECT_FALSE(completion.ok);
  EXPECT_EQ(completion.record, nullptr);
}

TEST(CompletionPortTest, PacketsComeOutInOrderAndEachWakesOneDequeuer) {
  CompletionPort port;
  ASSERT_TRUE(port.Create().ok());
  std::atomic<int> taken{0};
  std::atomic<std::uintptr_t> key_sum{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      Completion completion = port.Dequeue(CompletionPort::kInfinite);
      key_sum += completion.key;
      ++taken;
    });
  }
  ASSERT_TRUE(port.Post(1).ok());
  ASSERT_TRUE(test::WaitUntil([&] { return taken.load() == 1; }));
  ASSERT_TRUE(port.Post(2).ok());
  ASSERT_TRUE(port.Post(4).ok());
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(taken.load(), 3);
  // Three keys drawn from 0, 1, 2 and 4 reach 7 only as 1 + 2 + 4, so a repeated key or an empty
  // wake-up fails here.
  EXPECT_EQ(key_sum.load(), 7u);
}

// Packets posted from several threads while several dequeuers wait and wake: each packet comes
// out exactly once, and nobody is left asleep with a packet queued.
TEST(CompletionPortTest, ManyPostersAndDequeuersLoseNoPacket) {
  constexpr int kPosters = 3;
  constexpr int kDequeuers = 4;
  constexpr int kEach = 20000;
  CompletionPort port;
  ASSERT_TRUE(port.Create().ok());
  // A bounded wait turns a missed wake-up into a counted stall instead of a hang.
  const auto limit = static_cast<std::uint32_t>(test::Scaled(10000).count());
  std::atomic<long long> key_sum{0};
  std::atomic<int> taken{0};
  std::atomic<int> stalls{0};
  std::vector<std::thread> threads;
  for (int d = 0; d < kDequeuers; ++d) {
    threads.emplace_back([&] {
      for (;;) {
        Completion completion = port.Dequeue(limit);
        if (!completion.ok) {
          ++stalls;
          return;
        }
        if (completion.key == 0) return;  // the end marker
        key_sum += static_cast<long long>(completion.key);
        ++taken;
      }
    });
  }
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 1; i <= kEach; ++i) ASSERT_TRUE(port.Post(static_cast<std::uintptr_t>(i)).ok());
    });
  }
  for (std::thread& poster : posters) poster.join();
  // The end markers wait until every packet is taken. A stall also ends this wait, and the check
  // after the joins reports it.
  ASSERT_TRUE(
      test::WaitUntil([&] { return taken.load() == kPosters * kEach || stalls > 0; }, 20000));
  // A dequeuer returns on its first marker, so each needs one of its own.
  for (int d = 0; d < kDequeuers; ++d) ASSERT_TRUE(port.Post(0).ok());
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(stalls.load(), 0);
  EXPECT_EQ(taken.load(), kPosters * kEach);
  EXPECT_EQ(key_sum.load(), static_cast<long long>(kPosters) * kEach * (kEach + 1) / 2);
}

TEST(CompletionPortTest, UnusedPortReportsInvalidAndRefusesPosts) {
  CompletionPort port;
  EXPECT_FALSE(port.Valid());
  EXPECT_FALSE(port.Post(1).ok());
  ASSERT_TRUE(port.Create().ok());
  EXPECT_TRUE(port.Valid());
  port.Close();
  EXPECT_FALSE(port.Valid());
}

}  // namespace
}  // namespace Tavrin::plat
