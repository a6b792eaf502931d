/*
 * Wraps an unnamed Win32 event whose creation may fail: the object then still exists, Set does
 * nothing and Wait reports kFailed at once.
 */
#include "platform/Event.h"

#include <windows.h>

namespace Tavrin::plat {

struct Event::Impl {
  HANDLE handle = nullptr;
  DWORD create_error = 0;
};

Event::Event() : impl_(std::make_unique<Impl>()) {
  // Automatic reset, initially not signalled, unnamed.
  impl_->handle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Read straight away, because a later system call on this thread may overwrite the last error.
  if (impl_->handle == nullptr) impl_->create_error = GetLastError();
}

Event::~Event() {
  if (impl_->handle != nullptr) CloseHandle(impl_->handle);
}

bool Event::Valid() const { return impl_->handle != nullptr; }

std::int32_t Event::CreateError() const { return static_cast<std::int32_t>(impl_->create_error); }

void Event::Set() {
  if (impl_->handle != nullptr) SetEvent(impl_->handle);
}

WaitResult Event::Wait(std::uint32_t ms) {
  if (impl_->handle == nullptr) return WaitResult::kFailed;
  // A wait of 0 only polls. Success consumes the signal, and two Sets before one Wait release just
  // that one.
  switch (WaitForSingleObject(impl_->handle, ms == kInfinite ? INFINITE : ms)) {
    case WAIT_OBJECT_0:
      return WaitResult::kSignaled;
    case WAIT_TIMEOUT:
      return WaitResult::kTimedOut;
    default:
      return WaitResult::kFailed;
  }
}

std::uintptr_t Event::Id() const { return reinterpret_cast<std::uintptr_t>(impl_->handle); }

}  // namespace Tavrin::plat
