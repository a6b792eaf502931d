// The members of ModuleThread that both backends share: what moving and destroying a thread
// object does. Starting, joining and detaching, which the systems do differently, are in each
// backend's ModuleThreads.cpp.

#include "platform/ModuleThreads.h"

#include <exception>
#include <utility>

namespace Tavrin::plat {

ModuleThread::ModuleThread() noexcept = default;

ModuleThread::~ModuleThread() {
  if (joinable()) std::terminate();
}

ModuleThread::ModuleThread(ModuleThread&& other) noexcept = default;

ModuleThread& ModuleThread::operator=(ModuleThread&& other) noexcept {
  if (joinable()) std::terminate();
  impl_ = std::move(other.impl_);
  return *this;
}

bool ModuleThread::joinable() const noexcept { return impl_ != nullptr; }

}  // namespace Tavrin::plat
