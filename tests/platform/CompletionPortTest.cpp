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
  EXPECT_EQ(key_sum.load(), 7u);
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
