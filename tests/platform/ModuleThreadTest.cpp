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

#include "platform/Module.h"
#include "platform/ModuleThreads.h"
#include "platform/Process.h"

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

TEST(ModuleThreadTest, AThreadsIdIsKnownWhileItRuns) {
  std::promise<std::uint32_t> seen;
  std::future<std::uint32_t> inside = seen.get_future();
  ModuleThread thread([&seen] { seen.set_value(Tavrin::plat::CurrentThreadId()); });
  const std::uint32_t id = thread.Id();
  ASSERT_EQ(std::future_status::ready, inside.wait_for(kBound));
  EXPECT_EQ(inside.get(), id);
  EXPECT_NE(id, Tavrin::plat::CurrentThreadId());
  JoinThread(thread);
  EXPECT_EQ(thread.Id(), 0u);
}

// A host may unload the module right after starting it, before the system got round to the
// new threads; one still waiting in the win32 loader then could only be killed there. So a
// thread has begun once its start returns, every time.
TEST(ModuleThreadTest, AThreadHasBegunOnceItsStartReturns) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ModuleThread thread([released] { released.wait(); });
    EXPECT_TRUE(thread.Begun());
    release.set_value();
    JoinThread(thread);
    EXPECT_FALSE(thread.Begun());
  }
}

// The host unloads a module without stopping it first, and the module's clean-up has one of
// its threads start another one just then (win32: that one cannot begin while the unload holds
// the loader lock). The unload returns; the late thread's function is destroyed exactly once,
// and the thread never runs the unloaded module's code (it would end the process); the process
// goes on starting threads and loading the module.
TEST(ModuleThreadTest, UnloadReturnsWhenItsCleanUpStartsAThread) {
  const std::string path =
      Tavrin::plat::JoinPath(Tavrin::plat::ParentFolder(Tavrin::plat::ExecutablePath()),
                             Tavrin::plat::Module::FileName("unload_probe"));
  using Arm = int (*)(int*, int*, std::uint32_t*);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string error;
    std::unique_ptr<Tavrin::plat::Module> probe = Tavrin::plat::Module::Load(path, &error);
    ASSERT_NE(probe, nullptr) << path << ": " << error;
    auto arm = reinterpret_cast<Arm>(probe->Symbol("ArmUnloadProbe"));
    ASSERT_NE(arm, nullptr);
    int ran = 0;
    int destroyed = 0;
    std::uint32_t late_id = 0;
    ASSERT_EQ(arm(&ran, &destroyed, &late_id), 0);
    probe.reset();  // unloads; hangs without the mend
    EXPECT_NE(late_id, 0u);
    EXPECT_EQ(destroyed, 1);
    EXPECT_LE(ran, 1);
    // Threads still begin and end in this process (each passes the loader).
    ModuleThread after([] {});
    JoinThread(after);
  }
}

}  // namespace
