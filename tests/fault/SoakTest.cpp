// A soak: a long stream of requests that ask for an answer, a bounded number in flight, through
// the module in pagegate-host. None may be lost, the answers must come in the order of the
// requests, and the host's memory must stay flat. A million in the plain native build; fewer
// under sanitizers and wine, where each costs many times more.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "tests/fault/HostProcess.h"
#include "tests/support/FakeRouter.h"

namespace Tavrin::test {
namespace {

constexpr long kRequests = TAVRIN_SOAK_REQUESTS;
constexpr long kWindow = 1000;  // requests in flight at most
constexpr long kBatch = 100;    // requests per write

// Checks each answer as it comes: the next sequence number, and a success. Wakes the sender
// at every answer that frees room for another batch.
struct AnswerCheck {
  std::atomic<long> answered{0};
  std::atomic<long> wrong{0};
  std::atomic<bool> registered{false};
  std::mutex mutex;
  std::condition_variable room;

  // Waits until at most `limit` of the `sent` requests are unanswered; false after `ms`.
  bool WaitRoom(long sent, long limit, int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return room.wait_for(lock, Scaled(ms), [&] { return sent - answered.load() <= limit; });
  }

  void operator()(int /*connection*/, const std::string& payload) {
    if (!registered.load()) {
      registered = payload.find("\"ReqType\":\"RegTrace\"") != std::string::npos;
      if (!registered.load()) ++wrong;
      return;
    }
    const std::string expected = "\"Sequence\":\"s" + std::to_string(answered.load()) + "\"";
    if (payload.find(expected) == std::string::npos ||
        payload.find("\"Result\":\"Success\"") == std::string::npos) {
      ++wrong;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (++answered % kBatch == 0) room.notify_one();
  }
};

TEST(SoakTest, EveryRequestIsAnsweredInOrderWithFlatMemory) {
  FakeRouter router;
  auto check = std::make_shared<AnswerCheck>();
  router.SetObserver(
      [check](int connection, const std::string& payload) { (*check)(connection, payload); });
  ASSERT_TRUE(router.Start());
  HostProcess host;
  ASSERT_TRUE(host.Start(router.Address()));
  ASSERT_TRUE(WaitUntil([&] { return check->registered.load(); }, 20000)) << host.Output();
  plat::ProcessStats first;
  ASSERT_TRUE(host.Stats(&first));

  plat::ProcessStats early;
  long sent = 0;
  while (sent < kRequests) {
    ASSERT_TRUE(WaitUntil([&] { return sent - check->answered.load() <= kWindow - kBatch; }, 30000))
        << "answers stopped at " << check->answered.load() << " of " << sent;
    std::string batch;
    for (long i = 0; i < kBatch && sent < kRequests; ++i, ++sent) {
      batch += FakeRouter::Frame(SoundRequest("s" + std::to_string(sent)));
    }
    ASSERT_TRUE(router.SendBytes(0, batch));
    if (sent == kRequests / 10) {
      ASSERT_TRUE(host.Stats(&early));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return check->answered.load() == kRequests; }, 60000))
      << check->answered.load() << " of " << kRequests << " answered";
  plat::ProcessStats last;
  ASSERT_TRUE(host.Stats(&last));
  EXPECT_EQ(check->wrong.load(), 0);
  EXPECT_EQ(router.Connections(), 1);
  std::printf(
      "soak: %ld requests, %ld answered, %ld wrong or out of order; host resident %llu "
      "KiB at start, %llu KiB after a tenth, %llu KiB at the end\n",
      kRequests, check->answered.load(), check->wrong.load(),
      static_cast<unsigned long long>(first.resident_bytes / 1024),
      static_cast<unsigned long long>(early.resident_bytes / 1024),
      static_cast<unsigned long long>(last.resident_bytes / 1024));
  // Flat from the point where the pools have filled.
  ExpectBackToFirstLevel("host across the soak", early, last);
}

}  // namespace
}  // namespace Tavrin::test
