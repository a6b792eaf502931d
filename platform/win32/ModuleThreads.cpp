#include "platform/ModuleThreads.h"

#include <pthread.h>
#include <windows.h>

#include <atomic>
#include <map>
#include <mutex>

namespace Tavrin::plat {

namespace {

std::atomic<bool> g_unloading{false};

// One manual-reset leave event per thread id, created by whichever side comes first: the
// thread at its leave point or its owner in JoinThread. Removed by JoinThread.
std::mutex g_events_mutex;
std::map<DWORD, HANDLE>* g_events = nullptr;  // guarded by g_events_mutex; never freed, so
                                              // that it outlives every static destructor

HANDLE LeaveEvent(DWORD thread_id) {
  std::lock_guard<std::mutex> lock(g_events_mutex);
  if (g_events == nullptr) g_events = new std::map<DWORD, HANDLE>();
  HANDLE& event = (*g_events)[thread_id];
  if (event == nullptr) event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

void ForgetLeaveEvent(DWORD thread_id) {
  std::lock_guard<std::mutex> lock(g_events_mutex);
  if (g_events == nullptr) return;
  auto entry = g_events->find(thread_id);
  if (entry == g_events->end()) return;
  if (entry->second != nullptr) CloseHandle(entry->second);
  g_events->erase(entry);
}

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

}  // namespace

void ThreadLeavePoint() {
  HANDLE leave = LeaveEvent(GetCurrentThreadId());
  HANDLE never = NeverSignalled();
  if (leave == nullptr || never == nullptr ||
      QueueUserAPC(EndThreadApc(), GetCurrentThread(), 0) == 0) {
    // Without the events or the queued exit the thread returns normally; its owner's join
    // then waits for the thread's end instead.
    return;
  }
  // Signal and wait in one call: from the moment the owner sees the event, this thread is
  // inside the system and leaves through the queued exit without returning here.
  SignalObjectAndWait(leave, never, INFINITE, TRUE);
  for (;;) SleepEx(INFINITE, TRUE);
}

void JoinThread(std::thread& thread) {
  if (!thread.joinable()) return;
  HANDLE handle = pthread_gethandle(thread.native_handle());
  const DWORD id = handle != nullptr ? GetThreadId(handle) : 0;
  HANDLE leave = id != 0 ? LeaveEvent(id) : nullptr;
  if (leave != nullptr) {
    // The thread's end also counts, for a thread that left without its leave point.
    HANDLE objects[2] = {leave, handle};
    WaitForMultipleObjects(2, objects, FALSE, INFINITE);
  }
  if (g_unloading.load()) {
    // Under the loader lock the thread cannot finish ending; it does so after the unload.
    thread.detach();
  } else {
    thread.join();
  }
  if (id != 0) ForgetLeaveEvent(id);
}

bool BeginModuleUnload() {
  if (ProcessExiting()) return false;
  g_unloading = true;
  return true;
}

}  // namespace Tavrin::plat
