#pragma once

// Test access to a script engine's inside: an engine built with monitor hooks, and read access
// to its folder map, file marks, monitors and Lua state. Test thread only, while no LoadScript
// runs on another thread.

#include <lua.hpp>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "script/LuaScriptEngine.h"
#include "script/LuaScriptEnginePrivate.h"

namespace Tavrin {

class LuaScriptEngineTestPeer {
 public:
  static std::unique_ptr<LuaScriptEngine> Make(MonitorHooks hooks) {
    return std::unique_ptr<LuaScriptEngine>(
        new LuaScriptEngine(std::make_unique<LuaScriptEnginePrivate>(std::move(hooks))));
  }

  explicit LuaScriptEngineTestPeer(LuaScriptEngine* engine) : impl_(engine->impl_) {}

  std::vector<std::string> FolderKeys() const {
    plat::MutexLock lock(impl_->Mutex);
    std::vector<std::string> keys;
    for (const auto& folder : impl_->Folders) keys.push_back(folder.first);
    return keys;
  }

  // The folder's registered files and their marks (empty for an unknown folder).
  std::map<std::string, bool> Files(const std::string& folder) const {
    StatusInfo* info = Find(folder);
    if (info == nullptr) return {};
    plat::MutexLock lock(info->FilesMutex);
    return info->Files;
  }

  // Folders with a monitor thread that has not been joined.
  int MonitorThreads() const {
    plat::MutexLock lock(impl_->Mutex);
    int n = 0;
    for (const auto& folder : impl_->Folders) n += folder.second.Thread.joinable() ? 1 : 0;
    return n;
  }

  // True while the folder's monitor runs its watch loop.
  bool Watching(const std::string& folder) const {
    StatusInfo* info = Find(folder);
    if (info == nullptr || !info->control) return false;
    plat::MutexLock lock(info->control->mutex);
    return info->control->running;
  }

  lua_State* State() const { return impl_->State; }

  // Closes the Lua state, as if its creation had failed.
  void DropState() {
    lua_close(impl_->State);
    impl_->State = nullptr;
  }

 private:
  StatusInfo* Find(const std::string& folder) const {
    plat::MutexLock lock(impl_->Mutex);
    auto found = impl_->Folders.find(folder);
    return found == impl_->Folders.end() ? nullptr : &found->second;
  }

  LuaScriptEnginePrivate* impl_;
};

}  // namespace Tavrin
