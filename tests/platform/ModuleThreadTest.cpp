// The module's own threads: what a thread was given is gone once its owner's join returns (a
// thread that ended at its leave point must leave nothing of its own on the heap), and a thread
// knows itself.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/ModuleThreads.h"

namespace {

using Tavrin::plat::JoinThread;
using Tavrin::plat::ModuleThread;

constexpr auto kBound = std::chrono::seconds(30);

TEST(ModuleThreadTest, WhatAThreadWasGivenIsGoneWhenItsJoinReturns) {
  // Several at once, and a capture of some size besides the counted one.
  constexpr int kThreads = 8;
  auto given = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  std::vector<ModuleThread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([given, &ran, text = std::string(1000, 'x')] {
      if (*given == 0 && text.size() == 1000) ++ran;
    });
  }
  for (ModuleThread& thread : threads) {
    EXPECT_TRUE(thread.joinable());
    JoinThread(thread);
    EXPECT_FALSE(thread.joinable());
  }
  EXPECT_EQ(kThreads, ran.load());
  EXPECT_EQ(1, given.use_count());
}

TEST(ModuleThreadTest, JoiningOneThatIsNotJoinableDoesNothing) {
  ModuleThread none;
  EXPECT_FALSE(none.joinable());
  JoinThread(none);
  EXPECT_FALSE(none.joinable());
  EXPECT_FALSE(none.IsCurrent());
}

TEST(ModuleThreadTest, AThreadIsCurrentOnlyOnItself) {
  ModuleThread thread;
  std::promise<void> placed;
  std::shared_future<void> go = placed.get_future().share();
  std::promise<bool> seen;
  std::future<bool> current = seen.get_future();
  thread = ModuleThread([&thread, go, &seen] {
    go.wait();
    seen.set_value(thread.IsCurrent());
  });
  EXPECT_FALSE(thread.IsCurrent());
  placed.set_value();
  ASSERT_EQ(std::future_status::ready, current.wait_for(kBound));
  EXPECT_TRUE(current.get());
  JoinThread(thread);
}

TEST(ModuleThreadTest, ADetachedThreadRunsOnAndIsNoLongerOwned) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  ModuleThread thread([released, finished] {
    released.wait();
    finished->set_value();
  });
  thread.Detach();
  EXPECT_FALSE(thread.joinable());
  release->set_value();
  EXPECT_EQ(std::future_status::ready, done.wait_for(kBound));
}

}  // namespace
