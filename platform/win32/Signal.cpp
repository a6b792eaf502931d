// Stop requests on win32: the console's control events and a named manual-reset event per
// process ("TavrinStopRequest-" + process id). ChildProcess::RequestStop (Spawn.cpp) creates
// that event before the child runs, so opening it here finds the parent's.

#include "platform/Signal.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

namespace Tavrin::plat {

namespace {

std::atomic<bool> g_requested{false};
HANDLE g_event = nullptr;
std::once_flag g_once;
bool g_installed = false;

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      g_requested.store(true);
      SetEvent(g_event);
      return TRUE;
    default:
      return FALSE;
  }
}

void Install() {
  const std::string name = "TavrinStopRequest-" + std::to_string(GetCurrentProcessId());
  g_event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  if (g_event == nullptr) return;
  g_installed = SetConsoleCtrlHandler(OnConsoleControl, TRUE) != 0;
}

}  // namespace

bool CatchStopRequests() {
  std::call_once(g_once, Install);
  return g_installed;
}

bool StopRequested() {
  if (g_requested.load()) return true;
  if (g_event != nullptr && WaitForSingleObject(g_event, 0) == WAIT_OBJECT_0) {
    g_requested.store(true);
  }
  return g_requested.load();
}

bool WaitForStopRequest(std::uint32_t ms) {
  if (StopRequested()) return true;
  if (g_event == nullptr) {
    if (ms > 0) Sleep(ms);
    return StopRequested();
  }
  if (WaitForSingleObject(g_event, ms == 0xFFFFFFFFu ? INFINITE : ms) == WAIT_OBJECT_0) {
    g_requested.store(true);
  }
  return g_requested.load();
}

}  // namespace Tavrin::plat
