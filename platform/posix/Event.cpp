#include "platform/Event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Tavrin::plat {

struct Event::Impl {
  std::mutex mutex;
  std::condition_variable signalled_cv;
  bool signalled = false;  // guarded by mutex
};

Event::Event() : impl_(std::make_unique<Impl>()) {}
Event::~Event() = default;

bool Event::Valid() const { return true; }

void Event::Set() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->signalled = true;
  }
  impl_->signalled_cv.notify_one();
}

WaitResult Event::Wait(std::uint32_t ms) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  auto is_set = [this] { return impl_->signalled; };
  if (ms == kInfinite) {
    impl_->signalled_cv.wait(lock, is_set);
  } else if (!impl_->signalled_cv.wait_for(lock, std::chrono::milliseconds(ms), is_set)) {
    return WaitResult::kTimedOut;
  }
  impl_->signalled = false;  // auto-reset: this waiter consumes the signal
  return WaitResult::kSignaled;
}

std::uintptr_t Event::Id() const { return reinterpret_cast<std::uintptr_t>(impl_.get()); }

}  // namespace Tavrin::plat
