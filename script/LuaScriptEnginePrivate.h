#pragma once

// The implementation of LuaScriptEngine: the Lua state, the map of watched folders with their
// registered script files, and the folder monitor threads (one per folder).
//
// Threads and locks: LoadScript and the destructor run on the engine owner's thread. Each
// monitor thread touches only its own folder's StatusInfo: it reads and writes Files and
// installs NotifyExit under FilesMutex. Mutex guards the folder map against concurrent
// LoadScript calls. Mutex and a FilesMutex are never held together. A folder's FilesMutex may
// be held while its MonitorControl::mutex is taken (to stop a monitor that is still starting),
// never the other way round.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/DirWatch.h"
#include "platform/ModuleThreads.h"
#include "platform/Mutex.h"
#include "platform/SysError.h"

struct lua_State;

namespace Tavrin {

// The stop request shared by a folder monitor and the engine. It outlives both, so a stop
// function called after its monitor ended touches nothing of the ended monitor.
struct MonitorControl {
  plat::Mutex mutex;
  bool exit TAVRIN_GUARDED_BY(mutex) = false;                // set once, to stop the monitor
  bool running TAVRIN_GUARDED_BY(mutex) = false;             // the monitor's watch loop runs
  plat::DirWatch* watch TAVRIN_GUARDED_BY(mutex) = nullptr;  // the running monitor's watch, or null

  // Sets the exit flag and wakes the monitor's wait when the monitor is still watching.
  void RequestExit();
  bool ExitRequested();
};

// The platform steps a monitor takes that a test must be able to make fail (or report what the
// system may report). Each defaults to the DirWatch operation of the same name.
struct MonitorHooks {
  std::function<plat::SysError(plat::DirWatch&, const std::string& folder)> open;
  std::function<plat::SysError(plat::DirWatch&)> create_wait_event;
  std::function<plat::SysError(plat::DirWatch&, std::size_t buffer_bytes)> read;
  std::function<plat::DirWatch::Outcome(plat::DirWatch&, plat::DirWatch::Change* first)> collect;

  static MonitorHooks Platform();
};

// One watched folder.
struct StatusInfo {
  // Installed by the folder's monitor; tells the monitor to stop.
  std::function<void()> NotifyExit TAVRIN_GUARDED_BY(FilesMutex);
  plat::ModuleThread Thread;
  // Registered script files (lower-case names) and their changed marks.
  std::map<std::string, bool> Files TAVRIN_GUARDED_BY(FilesMutex);
  plat::Mutex FilesMutex;
  // Created with the monitor thread, before it starts.
  std::shared_ptr<MonitorControl> control;
};

class LuaScriptEnginePrivate {
 public:
  LuaScriptEnginePrivate();
  explicit LuaScriptEnginePrivate(MonitorHooks hooks);
  // Stops and joins every monitor in folder order, then closes the Lua state.
  ~LuaScriptEnginePrivate();
  LuaScriptEnginePrivate(const LuaScriptEnginePrivate&) = delete;
  LuaScriptEnginePrivate& operator=(const LuaScriptEnginePrivate&) = delete;

  // See LuaScriptEngine::LoadScript.
  bool LoadScript(const char* path);

 private:
  friend class LuaScriptEngineTestPeer;

  // Starts the monitor of a folder seen for the first time; `watch_path` is the folder as the
  // file system names it (its key in Folders is lower case).
  void CreateMonitorThread(StatusInfo* info, const std::string& watch_path);
  // The monitor thread's entry: opens the folder, watches it, closes it.
  void MonitorThread(StatusInfo* info, const std::string& watch_path);
  // The watch loop; ends when told to stop or on a failure.
  void DoMonitorWork(StatusInfo* info, plat::DirWatch* watch, const std::string& watch_path);
  // One completed wait of the loop: marks the reported file or grows the buffer (up to
  // kMaxBufferBytes).
  void TakeChange(StatusInfo* info, plat::DirWatch* watch, const std::string& watch_path,
                  std::size_t* buffer_bytes);
  // The change buffer's first size, and its limit: a folder on a network share refuses reads
  // of more than 64 KiB, and the monitor would stop.
  static constexpr std::size_t kFirstBufferBytes = 1024;
  static constexpr std::size_t kMaxBufferBytes = 64 * 1024;
  // Stops and joins one folder's monitor.
  static void StopMonitor(StatusInfo* info);

  lua_State* State;
  std::map<std::string, StatusInfo> Folders TAVRIN_GUARDED_BY(Mutex);
  plat::Mutex Mutex;
  MonitorHooks hooks_;
};

}  // namespace Tavrin
