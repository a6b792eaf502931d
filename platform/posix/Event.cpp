#include "platform/Event.h"

#include <atomic>
#include <chrono>

#include "platform/posix/Futex.h"

namespace Tavrin::plat {

// The state word is 1 while signalled. A waiter counts itself a sleeper before it sleeps on
// the word, and Set() raises the word before it looks at the count (both sequentially
// consistent), so a Set() that sees no sleeper is seen by the waiter's sleep, which then does
// not start: no wake-up is lost, and a Set() with nobody asleep makes no system call.
struct Event::Impl {
  std::atomic<std::uint32_t> state{0};
  std::atomic<int> sleepers{0};

  bool Take() {
    std::uint32_t expected = 1;
    return state.compare_exchange_strong(expected, 0);
  }
};

Event::Event() : impl_(std::make_unique<Impl>()) {}
Event::~Event() = default;

bool Event::Valid() const { return true; }

std::int32_t Event::CreateError() const { return 0; }

void Event::Set() {
  impl_->state.store(1);
  if (impl_->sleepers.load() != 0) FutexWake(&impl_->state, 1);
}

WaitResult Event::Wait(std::uint32_t ms) {
  const bool endless = ms == kInfinite;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (impl_->Take()) return WaitResult::kSignaled;  // auto-reset: this waiter consumes it
    const std::chrono::nanoseconds left = Remaining(endless, deadline);
    if (left.count() == 0) return WaitResult::kTimedOut;
    impl_->sleepers.fetch_add(1);
    FutexWait(&impl_->state, 0, left);
    impl_->sleepers.fetch_sub(1);
  }
}

std::uintptr_t Event::Id() const { return reinterpret_cast<std::uintptr_t>(impl_.get()); }

}  // namespace Tavrin::plat
