#pragma once

// Sleeping and waking on a 32-bit word, for the hand-offs between the module's threads. A
// condition variable costs a third system call per hand-off (the woken thread takes its mutex
// back as contended, so its unlock calls the kernel even when nobody waits) and makes woken
// threads meet on that mutex; a word that the waker changes before it wakes needs neither.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Tavrin::plat {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "a futex word is a plain 32-bit word");

inline std::uint32_t* FutexAddress(std::atomic<std::uint32_t>* word) {
  return reinterpret_cast<std::uint32_t*>(word);
}

// Sleeps while *word holds `expected`, at most `limit` (negative: no limit). Returns at once
// when *word holds something else; may also return early (a wake-up, a signal).
inline void FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
                      std::chrono::nanoseconds limit) {
  timespec relative{};
  timespec* timeout = nullptr;
  if (limit.count() >= 0) {
    relative.tv_sec = static_cast<time_t>(limit.count() / 1000000000);
    relative.tv_nsec = static_cast<long>(limit.count() % 1000000000);
    timeout = &relative;
  }
  (void)syscall(SYS_futex, FutexAddress(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

// Wakes up to `count` threads sleeping on `word`.
inline void FutexWake(std::atomic<std::uint32_t>* word, int count) {
  (void)syscall(SYS_futex, FutexAddress(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// What is left of a wait that ends at `deadline`; negative for a wait without end.
inline std::chrono::nanoseconds Remaining(bool endless,
                                          std::chrono::steady_clock::time_point deadline) {
  if (endless) return std::chrono::nanoseconds(-1);
  const auto left = deadline - std::chrono::steady_clock::now();
  return left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                          : std::chrono::nanoseconds(0);
}

}  // namespace Tavrin::plat
