#include "script/LuaScriptEngine.h"

#include <lua.hpp>
#include <string>
#include <utility>

#include "log/Log.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "script/LuaScriptEnginePrivate.h"

namespace Tavrin {

namespace {

constexpr char kSource[] = "LuaScriptEngine";

// The standard libraries, in the order the plugin's scripts see them opened; each is also set
// as a global. (The stock opener would add the 5.2 compatibility library as well.)
void OpenLibraries(lua_State* state) {
  static const luaL_Reg kLibraries[] = {
      {"_G", luaopen_base},
      {LUA_LOADLIBNAME, luaopen_package},
      {LUA_COLIBNAME, luaopen_coroutine},
      {LUA_TABLIBNAME, luaopen_table},
      {LUA_IOLIBNAME, luaopen_io},
      {LUA_OSLIBNAME, luaopen_os},
      {LUA_STRLIBNAME, luaopen_string},
      {LUA_MATHLIBNAME, luaopen_math},
      {LUA_UTF8LIBNAME, luaopen_utf8},
      {LUA_DBLIBNAME, luaopen_debug},
  };
  for (const luaL_Reg& library : kLibraries) {
    luaL_requiref(state, library.name, library.func, 1);
    lua_pop(state, 1);
  }
}

}  // namespace

LuaScriptEngine::LuaScriptEngine() : impl_(new LuaScriptEnginePrivate()) {}

LuaScriptEngine::LuaScriptEngine(std::unique_ptr<LuaScriptEnginePrivate> impl)
    : impl_(impl.release()) {}

LuaScriptEngine::~LuaScriptEngine() {
  TAVRIN_TRACE(trace, kSource, "LuaScriptEngine::~LuaScriptEngine");
  delete impl_;
}

bool LuaScriptEngine::LoadScript(const char* path) {
  return impl_ != nullptr && impl_->LoadScript(path);
}

LuaScriptEnginePrivate::LuaScriptEnginePrivate()
    : LuaScriptEnginePrivate(MonitorHooks::Platform()) {}

LuaScriptEnginePrivate::LuaScriptEnginePrivate(MonitorHooks hooks)
    : State(luaL_newstate()), hooks_(std::move(hooks)) {
  TAVRIN_TRACE(trace, kSource, "LuaScriptEnginePrivate::LuaScriptEnginePrivate");
  if (State != nullptr) OpenLibraries(State);
  TAVRIN_TRACE_END(trace, "%s", "");
}

LuaScriptEnginePrivate::~LuaScriptEnginePrivate() {
  TAVRIN_TRACE(trace, kSource, "LuaScriptEnginePrivate::~LuaScriptEnginePrivate");
  // Each monitor is told to stop and waited for before the next one.
  for (auto& folder : Folders) StopMonitor(&folder.second);
  if (State != nullptr) lua_close(State);
  TAVRIN_TRACE_END(trace, "%s", "");
}

bool LuaScriptEnginePrivate::LoadScript(const char* path) {
  TAVRIN_TRACE(trace, kSource, "LuaScriptEnginePrivate::LoadScript");
  const char* shown = path != nullptr ? path : "";
  // Relative paths resolve against the process's current directory, "." and ".." (and, where
  // the system has them, links) are resolved; a missing entry is reported with the caller's
  // own text. The path stays narrow text of the system's code page all the way to the Lua
  // loader and the folder monitor.
  if (shown[0] == '\0' || !plat::PathExists(shown)) {
    TAVRIN_LOG_ERROR(kSource, "LuaScriptEnginePrivate::LoadScript", "Script file [%s] not exists.",
                     shown);
    TAVRIN_TRACE_END(trace, "False");
    return false;
  }
  std::string full;
  const plat::SysError error = plat::CanonicalPath(shown, &full);
  if (!error.ok()) {
    TAVRIN_LOG_ERROR(kSource, "LuaScriptEnginePrivate::LoadScript",
                     "Script path [%s] cannot be made canonical: system error %d", shown,
                     static_cast<int>(error.code));
    TAVRIN_TRACE_END(trace, "False");
    return false;
  }
  if (State == nullptr) {
    TAVRIN_LOG_ERROR(kSource, "LuaScriptEnginePrivate::LoadScript",
                     "Lua state is not created, script [%s] not loaded.", shown);
    TAVRIN_TRACE_END(trace, "False");
    return false;
  }
  bool failed =
      luaL_loadfilex(State, full.c_str(), nullptr) != 0 || lua_pcall(State, 0, LUA_MULTRET, 0) != 0;
  if (failed && lua_gettop(State) >= 1) {
    int type = lua_type(State, -1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
      TAVRIN_LOG_ERROR(kSource, "LuaScriptEnginePrivate::LoadScript", "LoadScript() failed: %s",
                       lua_tolstring(State, -1, nullptr));
    }
  }
  // The error value, or whatever the script returned, is not kept on the stack.
  lua_settop(State, 0);

  std::string watch_path = plat::ParentFolder(full);
  std::string folder = plat::AsciiLower(watch_path);
  std::string file = plat::AsciiLower(plat::LastPathPart(full));
  StatusInfo* info = nullptr;
  bool first_of_folder = false;
  {
    plat::MutexLock lock(Mutex);
    auto found = Folders.try_emplace(folder);
    info = &found.first->second;
    first_of_folder = found.second;
  }
  {
    plat::MutexLock lock(info->FilesMutex);
    info->Files.try_emplace(file, false);
  }
  // The monitor watches the folder by the name the file system gives it (the key is lower
  // case, and not every file system ignores letter case).
  if (first_of_folder) CreateMonitorThread(info, watch_path);
  TAVRIN_TRACE_END(trace, "Success.");
  return true;
}

}  // namespace Tavrin
