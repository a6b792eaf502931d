// A soak: a long stream of requests that ask for an answer, a bounded number in flight, through
// the module in pagegate-host. None may be lost, the answers must come in the order of the
// requests, and the host's memory must stay flat: judged (in the plain native build only) by
// the spread the soak itself measures. A million in the plain native build; fewer under
// sanitizers and wine, where each costs many times more.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fault/HostProcess.h"
#include "tests/support/FakeRouter.h"

namespace Tavrin::test {
namespace {

constexpr long kRequests = TAVRIN_SOAK_REQUESTS;
constexpr long kWindow = 1000;  // requests in flight at most
constexpr long kBatch = 100;    // requests per write
// Resident memory is sampled at every tenth of the soak.
constexpr int kSamples = 10;
// The least spread allowed for: a few pages the allocator may keep.
constexpr std::uint64_t kSpreadFloorBytes = std::uint64_t{1} << 20;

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

  plat::ProcessStats early;             // at the end of the first tenth
  std::vector<std::uint64_t> resident;  // at the end of each tenth
  long sent = 0;
  while (sent < kRequests) {
    ASSERT_TRUE(WaitUntil([&] { return sent - check->answered.load() <= kWindow - kBatch; }, 30000))
        << "answers stopped at " << check->answered.load() << " of " << sent;
    std::string batch;
    for (long i = 0; i < kBatch && sent < kRequests; ++i, ++sent) {
      batch += FakeRouter::Frame(SoundRequest("s" + std::to_string(sent)));
    }
    ASSERT_TRUE(router.SendBytes(0, batch));
    if (sent >= kRequests / kSamples * static_cast<long>(resident.size() + 1)) {
      plat::ProcessStats now;
      ASSERT_TRUE(host.Stats(&now));
      if (resident.empty()) early = now;
      resident.push_back(now.resident_bytes);
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return check->answered.load() == kRequests; }, 60000))
      << check->answered.load() << " of " << kRequests << " answered";
  plat::ProcessStats last;
  ASSERT_TRUE(host.Stats(&last));
  EXPECT_EQ(check->wrong.load(), 0);
  EXPECT_EQ(router.Connections(), 1);
  std::string samples;
  for (std::uint64_t bytes : resident) samples += " " + std::to_string(bytes / 1024);
  std::printf(
      "soak: %ld requests, %ld answered, %ld wrong or out of order; host resident %llu "
      "KiB at start, at each tenth (KiB):%s\n",
      kRequests, check->answered.load(), check->wrong.load(),
      static_cast<unsigned long long>(first.resident_bytes / 1024), samples.c_str());
  // Threads and descriptors as once the pools have filled.
  ExpectBackToFirstLevel("host across the soak", early, last);
  ASSERT_EQ(resident.size(), static_cast<std::size_t>(kSamples));
  if (kJudgeMemory) {
    // The first tenth fills the pools. Flat means the second half rises above the highest
    // figure of the first no further than the first half's own spread: memory that grows with
    // the requests rises by more in the second half than the first half spreads.
    const auto half = resident.begin() + kSamples / 2;
    const std::uint64_t first_high = *std::max_element(resident.begin(), half);
    const std::uint64_t first_low = *std::min_element(resident.begin(), half);
    const std::uint64_t spread = std::max(first_high - first_low, kSpreadFloorBytes);
    EXPECT_LE(*std::max_element(half, resident.end()), first_high + spread) << samples;
  }
}

}  // namespace
}  // namespace Tavrin::test
