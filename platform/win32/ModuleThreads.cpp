#include "platform/ModuleThreads.h"

#include <pthread.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <cwchar>
#include <exception>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/win32/Loader.h"

namespace Tavrin::plat {

namespace {

std::atomic<bool> g_unloading{false};
std::atomic<DWORD> g_unloader{0};  // the thread running the unload, with the loader lock held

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

// The start routine of a thread that must never run the module's code: ExitThread again, which
// also has the shape of a thread routine. Such a thread passes the loader whenever it can, as
// every thread does, and then ends in the system.
LPTHREAD_START_ROUTINE EndAtStartRoutine() {
  return reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(&ExitThread));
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

using ShutdownInProgress = BOOLEAN(WINAPI*)();

}  // namespace

namespace {

ShutdownInProgress LookUpShutdownInProgress() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  return reinterpret_cast<ShutdownInProgress>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlDllShutdownInProgress")));
}

// Looked up while the module loads: a lookup takes the loader lock (see NameThisThread).
const ShutdownInProgress g_shutdown_in_progress = LookUpShutdownInProgress();

// Some run-time functions look up a system function on their first call, and the lookup takes
// the loader lock: the clock the threads library's timed waits read (the newest precise system
// time), the code page of the multi-byte conversions, and the random numbers of
// std::random_device. A module thread making such a first call while the host unloads the
// module would wait for the unload, which waits for that thread, often holding a lock of the
// module besides (a timed wait reads the clock with its mutex held). The first calls are made
// here, while the module loads, on the thread that holds the lock anyway.
struct FirstCalls {
  FirstCalls() {
    timespec time{};
    for (clockid_t clock : {CLOCK_REALTIME, CLOCK_MONOTONIC}) {
      clock_gettime(clock, &time);
      clock_getres(clock, &time);
    }
    (void)std::chrono::system_clock::now();
    (void)std::chrono::steady_clock::now();
    std::mbstate_t state{};
    wchar_t wide = 0;
    (void)std::mbrtowc(&wide, "a", 1, &state);
    try {
      std::random_device random;
      (void)random();
    } catch (const std::exception&) {
      // No source: nothing is looked up later either.
    }
  }
};
const FirstCalls g_first_calls;

}  // namespace

bool ProcessExiting() {
  return g_shutdown_in_progress != nullptr && g_shutdown_in_progress() != FALSE;
}

// The thread is one of the threads library that the C++ runtime is built on, as a std::thread
// would be. That library keeps a record of every thread that uses it, with a handle of the
// thread; a thread the system started directly would get one on its first lock, with a
// duplicated handle that only the library's thread-end callback in this module's image closes,
// so every such thread still running at an unload would leave a handle behind.
//
// A thread started once the module's unload has begun is not one of them: it could not begin
// before the module's code is gone, so it is started at the system's exit instead (see
// StartEndingThread) and its function stays here until its owner releases it.
struct ModuleThread::Impl {
  pthread_t thread{};
  HANDLE handle = nullptr;  // the library's, not closed here (ours for an ending thread)
  HANDLE leave = nullptr;
  // Set once the loader has started the thread, or once the unload has begun (manual reset).
  // Only the registry's notifications set it, so it is closed once the thread is unregistered.
  HANDLE begun = nullptr;
  DWORD id = 0;
  Start* start = nullptr;  // the thread's, once it runs; the joiner's when it never started
  bool attached = false;   // guarded by g_registry_lock; the loader has started the thread
  bool ending = false;     // started at the system's exit: never runs `start`
};

namespace {

// The module's threads that are not joined or detached yet, so that the loader's notification
// of a new thread can mark it as started. Guarded by an SRW lock, which takes no memory and
// no loader call: the notification holds the loader lock when it takes it.
SRWLOCK g_registry_lock = SRWLOCK_INIT;
std::vector<ModuleThread::Impl*>* g_registry = nullptr;  // guarded by g_registry_lock

void Unregister(ModuleThread::Impl* impl) {
  AcquireSRWLockExclusive(&g_registry_lock);
  if (g_registry != nullptr) {
    g_registry->erase(std::remove(g_registry->begin(), g_registry->end(), impl), g_registry->end());
  }
  ReleaseSRWLockExclusive(&g_registry_lock);
}

bool Attached(const ModuleThread::Impl& impl) {
  AcquireSRWLockShared(&g_registry_lock);
  const bool attached = impl.attached;
  ReleaseSRWLockShared(&g_registry_lock);
  return attached;
}

// From now on, on this thread, the module is being unloaded: the loader lock is held until
// its code is gone. Under the registry's lock, so that a thread being started either sees it
// or is registered before it.
void MarkUnloading() {
  AcquireSRWLockExclusive(&g_registry_lock);
  g_unloader = GetCurrentThreadId();
  g_unloading = true;
  // Whoever waits for a thread to begin (see WaitUntilBegun) waits no longer: it cannot begin
  // before the unload is over.
  if (g_registry != nullptr) {
    for (ModuleThread::Impl* impl : *g_registry) SetEvent(impl->begun);
  }
  ReleaseSRWLockExclusive(&g_registry_lock);
}

// The loader calls this for every new thread of the process, with the loader lock held,
// before the thread runs anything of its own. A module thread that has not been seen here
// has not got past the loader, and while the unload holds the loader lock it cannot.
//
// It also tells the module of its own unload (no `reserved`: not the process's end), before
// the run time's clean-up runs the static destructors: the earliest moment the module can
// know that threads it starts from then on cannot begin before its code is gone.
void NTAPI ThreadNotification(PVOID, DWORD reason, PVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) MarkUnloading();
  if (reason != DLL_THREAD_ATTACH) return;
  const DWORD id = GetCurrentThreadId();
  AcquireSRWLockExclusive(&g_registry_lock);
  if (g_registry != nullptr) {
    for (ModuleThread::Impl* impl : *g_registry) {
      if (impl->id != id) continue;
      impl->attached = true;
      SetEvent(impl->begun);
    }
  }
  ReleaseSRWLockExclusive(&g_registry_lock);
}

// The image's thread-notification callbacks lie between the run time's .CRT$XLA and .CRT$XLZ.
extern "C" __attribute__((used, section(".CRT$XLT")))
const PIMAGE_TLS_CALLBACK tavrin_thread_notification = ThreadNotification;

}  // namespace

void ModuleThread::ImplDeleter::operator()(Impl* impl) const noexcept { delete impl; }

namespace {

// Starts a thread that ends as soon as the loader lets it begin, without running anything of
// the module's: what a thread started during the unload becomes. Its function is never run.
//
// The unload cannot dispose of it otherwise: it cannot wait for it (the thread waits for the
// loader lock the unload holds), and ending it with TerminateThread while it is still on its
// way into the loader kills it wherever the system happens to be with it (under wine, a thread
// killed inside its own start-up brings the whole process down). Started at the system's exit,
// it needs neither: once the unload is over it passes the loader and ends there by itself.
void StartEndingThread(ModuleThread::Impl& impl) {
  impl.handle = CreateThread(nullptr, 0, EndAtStartRoutine(), nullptr, 0, &impl.id);
  if (impl.handle == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "CreateThread");
  }
  impl.ending = true;
}

// Releases a thread started by StartEndingThread: its function is destroyed here, unrun.
void ReleaseEndingThread(ModuleThread::Impl& impl) {
  delete impl.start;
  impl.start = nullptr;
  CloseHandle(impl.handle);
}

// Closes what the registry's notifications used. Requires: `impl` unregistered.
void CloseBegun(ModuleThread::Impl& impl) {
  if (impl.begun != nullptr) CloseHandle(impl.begun);
  impl.begun = nullptr;
}

// Starts the thread that runs `start` and registers it; false, starting nothing, once the
// unload has begun. The check, the start and the registration are made under the registry's
// lock, so that the thread's start notification, which waits for the lock, finds it, and so
// that an unload that begins meanwhile (MarkUnloading) finds it registered.
bool StartRunningThread(ModuleThread::Impl& impl, Start& start) {
  // Kept here too: once started, the thread may be done with `start` and free it at any time.
  const HANDLE leave = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (leave == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "CreateEvent");
  }
  start.leave = leave;
  impl.begun = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl.begun == nullptr) {
    const DWORD error = GetLastError();
    CloseHandle(leave);
    throw std::system_error(static_cast<int>(error), std::system_category(), "CreateEvent");
  }
  AcquireSRWLockExclusive(&g_registry_lock);
  bool started = false;
  int error = 0;
  try {
    if (!g_unloading.load()) {
      if (g_registry == nullptr) g_registry = new std::vector<ModuleThread::Impl*>();
      g_registry->reserve(g_registry->size() + 1);
      error = pthread_create(&impl.thread, nullptr, &RunModuleThread, &start);
      if (error == 0) {
        impl.handle = pthread_gethandle(impl.thread);
        impl.id = GetThreadId(impl.handle);
        g_registry->push_back(&impl);
        started = true;
      }
    }
  } catch (...) {
    ReleaseSRWLockExclusive(&g_registry_lock);
    CloseHandle(leave);
    CloseBegun(impl);
    throw;
  }
  ReleaseSRWLockExclusive(&g_registry_lock);
  if (!started) {
    CloseHandle(leave);
    CloseBegun(impl);
  }
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
  if (started) impl.leave = leave;
  return started;
}

// Waits until the loader has started `impl`'s thread, the unload has begun or the thread has
// ended. A thread the loader has not started when the host unloads the module can only be
// ended where it waits (see EndUnstarted), so none is left in that state by the start itself:
// a host may unload the module right after starting it, before the system got round to the
// new threads. The wait is bounded for a caller that holds the loader lock itself, which no
// thread can pass while it does; such a thread is then left as it was.
void WaitUntilBegun(const ModuleThread::Impl& impl) {
  constexpr DWORD kBeginWaitMs = 10000;
  HANDLE objects[2] = {impl.begun, impl.handle};
  WaitForMultipleObjects(2, objects, FALSE, kBeginWaitMs);
}

}  // namespace

ModuleThread::ModuleThread(std::function<void()> body) {
  auto impl = std::make_unique<Impl>();
  auto start = std::make_unique<Start>(Start{std::move(body), nullptr});
  if (StartRunningThread(*impl, *start)) {
    // The running thread owns its start from now on.
    impl->start = start.release();
    WaitUntilBegun(*impl);
  } else {
    StartEndingThread(*impl);
    // An ending thread leaves it to its owner.
    impl->start = start.release();
  }
  impl_.reset(impl.release());
}

bool ModuleThread::IsCurrent() const {
  return impl_ != nullptr && impl_->id == GetCurrentThreadId();
}

std::uint32_t ModuleThread::Id() const { return impl_ != nullptr ? impl_->id : 0; }

bool ModuleThread::Begun() const { return impl_ != nullptr && !impl_->ending && Attached(*impl_); }

void ModuleThread::Detach() {
  if (!impl_) return;
  if (impl_->ending) {
    ReleaseEndingThread(*impl_);
    impl_.reset();
    return;
  }
  Unregister(impl_.get());
  CloseBegun(*impl_);
  // The leave event stays open: the thread still sets it at its leave point.
  pthread_detach(impl_->thread);
  impl_.reset();
}

namespace {

// During an unload, on the thread that holds the loader lock: a thread the loader has not
// started yet cannot start before the unload is over, and would then enter the module's
// unmapped code. It is ended where it waits, in the loader, holding nothing of the module's;
// what it was given is destroyed here, as it never took it. False for a thread that started.
//
// Only a thread started before the module heard of its unload comes here (one started after
// is an ending thread), and whose start did not wait until the loader had started it (see
// WaitUntilBegun): one that another thread of the module started in the moment between the
// loader taking its lock for the unload and its notification of the module. Ending a thread
// that may still be in its own start-up is the system's to get right, and not every one does
// (see StartEndingThread), so that moment is kept as short as the loader allows.
bool EndUnstarted(ModuleThread::Impl& joined) {
  if (!g_unloading.load() || g_unloader.load() != GetCurrentThreadId() || Attached(joined)) {
    return false;
  }
  TerminateThread(joined.handle, 0);
  WaitForSingleObject(joined.handle, INFINITE);
  delete joined.start;
  pthread_detach(joined.thread);
  CloseHandle(joined.leave);
  return true;
}

}  // namespace

void JoinThread(ModuleThread& thread) {
  if (!thread.impl_) return;
  if (thread.impl_->ending) {
    ReleaseEndingThread(*thread.impl_);
    thread.impl_.reset();
    return;
  }
  const bool ended = EndUnstarted(*thread.impl_);
  Unregister(thread.impl_.get());
  CloseBegun(*thread.impl_);
  if (ended) {
    thread.impl_.reset();
    return;
  }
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
  MarkUnloading();  // mostly done already, by the loader's notification
  return true;
}

}  // namespace Tavrin::plat
