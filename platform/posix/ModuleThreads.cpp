#include "platform/ModuleThreads.h"

#include <thread>
#include <utility>

namespace Tavrin::plat {

// dlclose runs the module's destructors without holding anything an ending thread needs, so a
// thread returns as any other and a plain join is sound. std::thread destroys the function it
// ran before the thread ends, and so before the join returns.
struct ModuleThread::Impl {
  std::thread thread;
};

void ModuleThread::ImplDeleter::operator()(Impl* impl) const noexcept { delete impl; }

ModuleThread::ModuleThread(std::function<void()> body) : impl_(new Impl) {
  impl_->thread = std::thread(std::move(body));
}

bool ModuleThread::IsCurrent() const {
  return impl_ != nullptr && impl_->thread.get_id() == std::this_thread::get_id();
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
