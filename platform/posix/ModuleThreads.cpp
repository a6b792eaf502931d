#include "platform/ModuleThreads.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <thread>
#include <utility>

#include "platform/Process.h"

namespace Tavrin::plat {

// dlclose runs the module's destructors without holding anything an ending thread needs, so a
// thread returns as any other and a plain join is sound. std::thread destroys the function it
// ran before the thread ends, and so before the join returns.
struct ModuleThread::Impl {
  std::thread thread;
  std::shared_future<std::uint32_t> id;  // set by the thread as it begins
};

void ModuleThread::ImplDeleter::operator()(Impl* impl) const noexcept { delete impl; }

ModuleThread::ModuleThread(std::function<void()> body) : impl_(new Impl) {
  std::promise<std::uint32_t> begun;
  impl_->id = begun.get_future().share();
  impl_->thread = std::thread([begun = std::move(begun), body = std::move(body)]() mutable {
    begun.set_value(CurrentThreadId());
    body();
  });
  impl_->id.wait();
}

bool ModuleThread::IsCurrent() const {
  return impl_ != nullptr && impl_->thread.get_id() == std::this_thread::get_id();
}

std::uint32_t ModuleThread::Id() const { return impl_ != nullptr ? impl_->id.get() : 0; }

bool ModuleThread::Begun() const {
  return impl_ != nullptr &&
         impl_->id.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void ModuleThread::Detach() {
  if (!impl_) return;
  impl_->thread.detach();
  impl_.reset();
}

void JoinThread(ModuleThread& thread) {
  if (!thread.impl_) return;
  thread.impl_->thread.join();
  thread.impl_.reset();
}

bool BeginModuleUnload() { return true; }

}  // namespace Tavrin::plat
