// The folder monitors of the script engine: one thread per watched folder, which marks a
// registered script file as changed when the folder reports a write to it.

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "log/Log.h"
#include "platform/ModuleThreads.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "script/LuaScriptEnginePrivate.h"

namespace Tavrin {

namespace {

constexpr char kSource[] = "LuaScriptEngine";

// Makes the monitor's watch reachable by stop requests while it lives, on every exit path.
class WatchRegistration {
 public:
  WatchRegistration(MonitorControl* control, plat::DirWatch* watch) : control_(control) {
    plat::MutexLock lock(control_->mutex);
    control_->watch = watch;
    control_->running = true;
  }
  ~WatchRegistration() {
    plat::MutexLock lock(control_->mutex);
    control_->watch = nullptr;
    control_->running = false;
  }
  WatchRegistration(const WatchRegistration&) = delete;
  WatchRegistration& operator=(const WatchRegistration&) = delete;

 private:
  MonitorControl* control_;
};

// Marks the registered file `name` (lower case) as changed; false when none is registered so.
bool Mark(StatusInfo* info, const std::string& name) {
  plat::MutexLock lock(info->FilesMutex);
  auto found = info->Files.find(name);
  if (found == info->Files.end()) return false;
  found->second = true;
  return true;
}

}  // namespace

void MonitorControl::RequestExit() {
  plat::MutexLock lock(mutex);
  exit = true;
  if (watch != nullptr) watch->Wake();
}

bool MonitorControl::ExitRequested() {
  plat::MutexLock lock(mutex);
  return exit;
}

MonitorHooks MonitorHooks::Platform() {
  MonitorHooks hooks;
  hooks.open = [](plat::DirWatch& watch, const std::string& folder) { return watch.Open(folder); };
  hooks.create_wait_event = [](plat::DirWatch& watch) { return watch.CreateWaitEvent(); };
  hooks.read = [](plat::DirWatch& watch, std::size_t bytes) { return watch.Read(bytes); };
  hooks.collect = [](plat::DirWatch& watch, plat::DirWatch::Change* first) {
    return watch.Collect(first);
  };
  return hooks;
}

void LuaScriptEnginePrivate::CreateMonitorThread(StatusInfo* info, const std::string& watch_path) {
  TAVRIN_TRACE(trace, kSource, "LuaScriptEnginePrivate::CreateMonitorThread");
  // The control exists before the thread, so that a stop requested before the monitor has
  // installed its stop function is still seen by it.
  info->control = std::make_shared<MonitorControl>();
  try {
    info->Thread = plat::ModuleThread([this, info, watch_path] {
      plat::NameThisThread("tavrin-monitor");
      MonitorThread(info, watch_path);
    });
  } catch (const std::system_error& e) {
    TAVRIN_LOG_ERROR(kSource, "LuaScriptEnginePrivate::CreateMonitorThread",
                     "Create monitor thread failed: %s", e.what());
    TAVRIN_TRACE_END(trace, "False");
    return;
  }
  TAVRIN_TRACE_END(trace, "True");
}

void LuaScriptEnginePrivate::MonitorThread(StatusInfo* info, const std::string& watch_path) {
  try {
    plat::DirWatch watch;
    plat::SysError error = hooks_.open(watch, watch_path);
    if (!error.ok()) {
      TAVRIN_LOG_ERROR(kSource, "LuaScriptEnginePrivate::CreateMonitorThread",
                       "Open directory error: %d", static_cast<int>(error.code));
      return;
    }
    DoMonitorWork(info, &watch, watch_path);
    // Cancels a read still pending and waits for it before its buffer and events go.
    watch.Close();
  } catch (const std::exception& e) {
    TAVRIN_LOG_ERROR(kSource, "LuaScriptEnginePrivate::CreateMonitorThread",
                     "Monitor thread ended by an exception: %s", e.what());
  } catch (...) {
    TAVRIN_LOG_ERROR(kSource, "LuaScriptEnginePrivate::CreateMonitorThread",
                     "Monitor thread ended by an unknown exception.");
  }
}

void LuaScriptEnginePrivate::DoMonitorWork(StatusInfo* info, plat::DirWatch* watch,
                                           const std::string& watch_path) {
  MonitorControl* control = info->control.get();
  plat::SysError error = hooks_.create_wait_event(*watch);
  if (!error.ok()) {
    TAVRIN_LOG_ERROR(kSource, "LuaScriptEnginePrivate::DoMonitorWork",
                     "Create change event failed: %d", static_cast<int>(error.code));
    return;
  }
  WatchRegistration registration(control, watch);
  {
    plat::MutexLock lock(info->FilesMutex);
    info->NotifyExit = [shared = info->control] {
      TAVRIN_LOG_INFO(kSource, "LuaScriptEnginePrivate::DoMonitorWork",
                      "Notify monitor thread exit.");
      shared->RequestExit();
    };
  }
  std::size_t buffer_bytes = kFirstBufferBytes;
  while (!control->ExitRequested()) {
    error = hooks_.read(*watch, buffer_bytes);
    if (!error.ok()) {
      if (plat::DirWatch::Unsupported(error)) {
        TAVRIN_LOG_ERROR(
            kSource, "LuaScriptEnginePrivate::DoMonitorWork",
            "The target file system does not support this operation: ReadDirectoryChangesW().");
      } else {
        TAVRIN_LOG_ERROR(kSource, "LuaScriptEnginePrivate::DoMonitorWork",
                         "The function [ReadDirectoryChangesW()] fails: %d",
                         static_cast<int>(error.code));
      }
      break;
    }
    error = watch->Wait();
    if (control->ExitRequested()) break;
    if (!error.ok()) {
      TAVRIN_LOG_ERROR(kSource, "LuaScriptEnginePrivate::DoMonitorWork",
                       "Wait change event failed: %d", static_cast<int>(error.code));
    } else {
      TakeChange(info, watch, watch_path, &buffer_bytes);
    }
  }
  // On return a stop request no longer reaches the watch, which the caller closes.
}

void LuaScriptEnginePrivate::TakeChange(StatusInfo* info, plat::DirWatch* watch,
                                        const std::string& watch_path, std::size_t* buffer_bytes) {
  plat::DirWatch::Change change;
  switch (hooks_.collect(*watch, &change)) {
    case plat::DirWatch::Outcome::kLost:
      *buffer_bytes = std::min(*buffer_bytes * 2, kMaxBufferBytes);
      break;
    case plat::DirWatch::Outcome::kChange:
      if (change.action == plat::DirWatch::Action::kModified &&
          !Mark(info, plat::AsciiLower(change.name))) {
        // The system may report a write by a short (8.3) name of the file, where one was
        // used; the file is registered by the name the file system holds.
        (void)Mark(info, plat::AsciiLower(plat::LastPathPart(
                             plat::LongPathName(plat::JoinPath(watch_path, change.name)))));
      }
      break;
    case plat::DirWatch::Outcome::kNothing:
      break;
  }
}

void LuaScriptEnginePrivate::StopMonitor(StatusInfo* info) {
  std::function<void()> notify;
  {
    // The monitor installs its stop function under this lock; a monitor that has not done so
    // yet (or never will) is stopped through its control, which it reads after installing.
    plat::MutexLock lock(info->FilesMutex);
    notify = info->NotifyExit;
    if (!notify && info->control) info->control->RequestExit();
  }
  if (notify) notify();
  plat::JoinThread(info->Thread);
}

}  // namespace Tavrin
