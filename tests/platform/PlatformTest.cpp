// The contract of the platform services, run unchanged against whichever backend was built.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/Module.h"
#include "platform/Process.h"
#include "platform/Random.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

namespace {

using Tavrin::plat::Event;
using Tavrin::plat::WaitResult;
using Tavrin::test::Scaled;

// The signal is a single flag that a successful wait clears: two sets before a wait satisfy one
// wait, and the next finds nothing.
TEST(EventTest, SetBeforeWaitIsKeptForOneWaiter) {
  Event event;
  ASSERT_TRUE(event.Valid());
  event.Set();
  event.Set();  // signals do not add up
  // A timeout of 0 only polls, so neither check can block.
  EXPECT_EQ(event.Wait(0), WaitResult::kSignaled);
  EXPECT_EQ(event.Wait(0), WaitResult::kTimedOut);
}

TEST(EventTest, TimedWaitTimesOut) {
  Event event;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(event.Wait(50), WaitResult::kTimedOut);
  // 45 rather than 50 leaves room for a timer that fires slightly early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

TEST(EventTest, OneSetWakesExactlyOneOfTwoWaiters) {
  Event event;
  std::atomic<int> woken{0};
  auto waiter = [&] {
    // The wait is bounded so that a missing wake-up shows as a wrong count instead of a hang in
    // join.
    if (event.Wait(static_cast<std::uint32_t>(Scaled(3000).count())) == WaitResult::kSignaled) {
      ++woken;
    }
  };
  std::thread a(waiter);
  std::thread b(waiter);
  event.Set();
  // The second set has to come after the first was consumed. Set earlier, the two could merge into
  // one signal and leave a waiter behind.
  ASSERT_TRUE(Tavrin::test::WaitUntil([&] { return woken.load() == 1; }));
  event.Set();  // releases the other one
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 2);
}

// Two threads hand a turn back and forth through two events many times: a wake-up lost on
// either side leaves both waiting, which the bounded waits turn into a failure.
TEST(EventTest, PingPongLosesNoWakeUp) {
  constexpr int kRounds = 20000;
  Event ping;
  Event pong;
  const auto limit = static_cast<std::uint32_t>(Scaled(10000).count());
  std::atomic<int> lost{0};
  std::thread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      // A timed-out round is counted but still answered with pong, so the main thread is not left
      // waiting for this side as well.
      if (ping.Wait(limit) != WaitResult::kSignaled) ++lost;
      pong.Set();
    }
  });
  // Stops at the first loss, as each further round could cost a full limit.
  for (int i = 0; i < kRounds && lost.load() == 0; ++i) {
    ping.Set();
    if (pong.Wait(limit) != WaitResult::kSignaled) ++lost;
  }
  if (lost.load() != 0) ping.Set();  // let the partner run out
  partner.join();
  EXPECT_EQ(lost.load(), 0);
}

TEST(ClockTest, TickIsMonotonicAndInMilliseconds) {
  std::uint64_t first = Tavrin::plat::TickCount64();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::uint64_t second = Tavrin::plat::TickCount64();
  // The sleep is 30 ms, but a tick may advance in coarse steps, so 20 is enough.
  EXPECT_GE(second - first, 20u);
  // Also catches a clock that ran backwards: the unsigned difference would wrap to a huge value,
  // which passes the check above but not this one.
  EXPECT_LT(second - first, static_cast<std::uint64_t>(Scaled(5000).count()));
  for (int i = 0; i < 1000; ++i) {
    std::uint64_t next = Tavrin::plat::TickCount64();
    // Equal readings are fine, as many calls fall within one millisecond.
    ASSERT_GE(next, second);
    second = next;
  }
}

TEST(RandomTest, ProviderOfEitherContextDrawsVaryingValues) {
  using Context = Tavrin::plat::RandomProvider::Context;
  for (Context context : {Context::kNamedContainer, Context::kVerifyOnly}) {
    SCOPED_TRACE(static_cast<int>(context));
    std::string said;
    auto diagnostic = [&said](const std::string& text) { said += text; };
    auto provider = Tavrin::plat::RandomProvider::Acquire(diagnostic, context);
    ASSERT_NE(provider, nullptr) << said;
    // The diagnostic text is the evidence of which context was really acquired.
    EXPECT_NE(said.find(context == Context::kVerifyOnly ? "verify-only" : "TavrinPackage"),
              std::string::npos)
        << said;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    ASSERT_TRUE(provider->Draw(&a, diagnostic));
    ASSERT_TRUE(provider->Draw(&b, diagnostic));
    std::uint32_t c = 0;
    ASSERT_TRUE(provider->Draw(&c, diagnostic));
    // Two equal draws can happen by chance, so only three identical values in a row count as a
    // stuck generator.
    EXPECT_FALSE(a == b && b == c);
  }
}

TEST(ProcessTest, FactsAboutTheProcess) {
  std::string exe = Tavrin::plat::ExecutablePath();
  EXPECT_TRUE(Tavrin::plat::PathExists(exe)) << exe;
  // Ties the test to its binary's name: renaming the executable means changing this string.
  EXPECT_NE(exe.find("platform_tests"), std::string::npos) << exe;
  EXPECT_GE(Tavrin::plat::LogicalProcessorCount(), 1u);
  std::uint32_t here = Tavrin::plat::CurrentThreadId();
  std::uint32_t there = 0;
  // Joined within the statement, so the write to there is finished before the comparison reads it.
  std::thread([&there] { there = Tavrin::plat::CurrentThreadId(); }).join();
  EXPECT_NE(here, there);
  EXPECT_FALSE(Tavrin::plat::PathExists(exe + ".missing"));
  EXPECT_FALSE(Tavrin::plat::PathExists(""));
}

// Each name is read back on the thread that set it, because ThisThreadName reports on its caller.
TEST(ProcessTest, ThreadsCarryTheNamesTheyGiveThemselves) {
  std::string first;
  std::string second;
  std::thread([&first] {
    Tavrin::plat::NameThisThread("tavrin-dispatch");
    first = Tavrin::plat::ThisThreadName();
  }).join();
  std::thread([&second] {
    // Cut to the limit, a byte outside printable ASCII replaced.
    Tavrin::plat::NameThisThread("tavrin-\xC3\x84-work-123456");
    second = Tavrin::plat::ThisThreadName();
  }).join();
  EXPECT_EQ(first, "tavrin-dispatch");
  EXPECT_EQ(second, "tavrin-\?\?-work-");
  EXPECT_EQ(second.size(), Tavrin::plat::kThreadNameLimit);
  // Naming the other threads must leave this one's name alone.
  EXPECT_NE(Tavrin::plat::ThisThreadName(), "tavrin-dispatch");
}

TEST(TextTest, AsciiLowerTouchesOnlyCapitals) {
  // The last two bytes are a capital letter in UTF-8 and must come through unchanged.
  EXPECT_EQ(Tavrin::plat::AsciiLower("Script_PageGate.LUA \xC3\x84"),
            "script_pagegate.lua \xC3\x84");
}

TEST(TextTest, AnsiFromUtf16) {
  const char16_t name[] = u"Script_A.lua";
  // The length is passed in code units, and 12 covers the whole name; with 0 the text behind the
  // pointer is ignored.
  EXPECT_EQ(Tavrin::plat::AnsiFromUtf16(name, 12), "Script_A.lua");
  EXPECT_EQ(Tavrin::plat::AnsiFromUtf16(name, 0), "");
}

TEST(ModuleTest, MissingModuleReportsAnError) {
  std::string error;
  EXPECT_EQ(Tavrin::plat::Module::Load(Tavrin::plat::Module::FileName("NoSuchModule"), &error),
            nullptr);
  EXPECT_FALSE(error.empty());
}

TEST(ModuleTest, LoadsTheHostLibraryAndFindsASymbol) {
  std::string folder = Tavrin::plat::ParentFolder(Tavrin::plat::ExecutablePath());
  std::string error;
  // The library is looked up beside the test executable, so the build has to place both in one
  // folder.
  auto module = Tavrin::plat::Module::Load(
      Tavrin::plat::JoinPath(folder, Tavrin::plat::Module::FileName("LogLibrary")), &error);
  ASSERT_NE(module, nullptr) << error;
  // Lookup takes the exported name as it stands, here the mangled form of AssignPort().
  EXPECT_NE(module->Symbol("_Z10AssignPortv"), nullptr);
  EXPECT_EQ(module->Symbol("NoSuchSymbol"), nullptr);
}

}  // namespace
