// A module for the unload test of ModuleThreadTest: its static clean-up, which runs while the
// host unloads it, has one of its threads start another thread, as a worker of the plugin does
// when a connect fails just then, and joins both.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/Export.h"
#include "platform/ModuleThreads.h"

namespace {

using Tavrin::plat::JoinThread;
using Tavrin::plat::ModuleThread;

// Counts its own destruction in the host's memory.
struct Counted {
  explicit Counted(int* into) : count(into) {}
  ~Counted() { ++*count; }
  int* count;
};

struct Probe {
  ~Probe() {
    if (!creator.joinable() || !Tavrin::plat::BeginModuleUnload()) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      create = true;
    }
    changed.notify_all();
    JoinThread(creator);
    JoinThread(late);
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;  // guarded by mutex; the creator has begun
  bool create = false;   // guarded by mutex
  ModuleThread creator;
  ModuleThread late;  // started by the creator during the unload
};

Probe g_probe;

}  // namespace

// Starts the creator and waits until it runs (one that has not begun by the unload is ended
// unrun). During the unload the creator starts a thread that would count into *ran, whose
// function counts its own destruction into *destroyed, and writes that thread's id into
// *late_id without waiting for it to begin.
TAVRIN_EXPORT int ArmUnloadProbe(int* ran, int* destroyed, std::uint32_t* late_id) noexcept {
  try {
    g_probe.creator = ModuleThread([ran, destroyed, late_id] {
      std::unique_lock<std::mutex> lock(g_probe.mutex);
      g_probe.waiting = true;
      g_probe.changed.notify_all();
      g_probe.changed.wait(lock, [] { return g_probe.create; });
      auto counted = std::make_shared<Counted>(destroyed);
      g_probe.late = ModuleThread([ran, counted] { ++*ran; });
      *late_id = g_probe.late.Id();
    });
    std::unique_lock<std::mutex> lock(g_probe.mutex);
    g_probe.changed.wait(lock, [] { return g_probe.waiting; });
  } catch (...) {
    return 1;
  }
  return 0;
}
