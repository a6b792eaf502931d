#include "platform/ModuleThreads.h"

#include <pthread.h>
#include <windows.h>

#include <atomic>
#include <system_error>
#include <utility>

namespace Tavrin::plat {

namespace {

std::atomic<bool> g_unloading{false};

// An event that is never signalled: the wait a leaving thread ends in.
HANDLE NeverSignalled() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// Queued to the leaving thread itself: runs inside its alertable wait and ends it there. It is
// the system's ExitThread itself, taken from the import table, not a routine of this module:
// once the leave event is set the owner may unmap the module, and a wrapper here would run
// after that. ExitThread has the shape of an APC routine (one pointer-sized argument, the
// system's calling convention).
PAPCFUNC EndThreadApc() { return reinterpret_cast<PAPCFUNC>(reinterpret_cast<void*>(&ExitThread)); }

using ShutdownInProgress = BOOLEAN(WINAPI*)();

// The loader's own flag for "the process is exiting", set before it notifies the modules.
bool ProcessExiting() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  auto function = reinterpret_cast<ShutdownInProgress>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlDllShutdownInProgress")));
  return function != nullptr && function() != FALSE;
}

// What a new thread is given: its function, and its leave event (manual reset), which its
// owner closes once it has seen it set.
struct Start {
  std::function<void()> body;
  HANDLE leave;
};

// The last thing a module thread does. Does not return.
[[noreturn]] void LeavePoint(HANDLE leave) {
  HANDLE never = NeverSignalled();
  if (never == nullptr || QueueUserAPC(EndThreadApc(), GetCurrentThread(), 0) == 0) {
    // Without the wait or the queued exit the thread ends here, and its owner's join waits for
    // the thread's end instead of the event.
    ExitThread(0);
  }
  // Signal and wait in one call: from the moment the owner sees the event, this thread is
  // inside the system and leaves through the queued exit without returning here.
  SignalObjectAndWait(leave, never, INFINITE, TRUE);
  for (;;) SleepEx(INFINITE, TRUE);
}

// The thread's routine. The function and everything it holds are destroyed before the leave
// point, so nothing of the thread is left on the heap once it has ended there. An exception
// that leaves the function ends the process, as with std::thread.
void* RunModuleThread(void* parameter) noexcept {
  HANDLE leave = nullptr;
  {
    std::unique_ptr<Start> start(static_cast<Start*>(parameter));
    leave = start->leave;
    start->body();
  }
  LeavePoint(leave);
}

}  // namespace

// The thread is one of the threads library that the C++ runtime is built on, as a std::thread
// would be. That library keeps a record of every thread that uses it, with a handle of the
// thread; a thread the system started directly would get one on its first lock, with a
// duplicated handle that only the library's thread-end callback in this module's image closes,
// so every such thread still running at an unload would leave a handle behind.
struct ModuleThread::Impl {
  pthread_t thread{};
  HANDLE handle = nullptr;  // the library's, not closed here
  HANDLE leave = nullptr;
  DWORD id = 0;
};

void ModuleThread::ImplDeleter::operator()(Impl* impl) const noexcept { delete impl; }

ModuleThread::ModuleThread(std::function<void()> body) {
  auto impl = std::make_unique<Impl>();
  auto start = std::make_unique<Start>(Start{std::move(body), nullptr});
  start->leave = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (start->leave == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "CreateEvent");
  }
  const int error = pthread_create(&impl->thread, nullptr, &RunModuleThread, start.get());
  if (error != 0) {
    CloseHandle(start->leave);
    throw std::system_error(error, std::generic_category(), "pthread_create");
  }
  impl->leave = start.release()->leave;  // the thread owns its start now
  impl->handle = pthread_gethandle(impl->thread);
  impl->id = GetThreadId(impl->handle);
  impl_.reset(impl.release());
}

bool ModuleThread::IsCurrent() const {
  return impl_ != nullptr && impl_->id == GetCurrentThreadId();
}

void ModuleThread::Detach() {
  if (!impl_) return;
  // The leave event stays open: the thread still sets it at its leave point.
  pthread_detach(impl_->thread);
  impl_.reset();
}

void JoinThread(ModuleThread& thread) {
  if (!thread.impl_) return;
  const ModuleThread::Impl& joined = *thread.impl_;
  // The thread's end also counts, for a thread that ended without its leave point's wait.
  HANDLE objects[2] = {joined.leave, joined.handle};
  WaitForMultipleObjects(2, objects, FALSE, INFINITE);
  // Under the loader lock the thread cannot finish ending; it does so after the unload.
  if (g_unloading.load()) {
    pthread_detach(joined.thread);
  } else {
    pthread_join(joined.thread, nullptr);
  }
  CloseHandle(joined.leave);
  thread.impl_.reset();
}

bool BeginModuleUnload() {
  if (ProcessExiting()) return false;
  g_unloading = true;
  return true;
}

}  // namespace Tavrin::plat
