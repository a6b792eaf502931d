#pragma once

// The plugin's Lua script engine: one Lua 5.3 state for the plugin's lifetime, in which the
// plugin's script file is loaded and run. Every folder a script was loaded from is watched by a
// monitor thread of its own, which marks a loaded script as changed when it is written to (the
// script is not loaded again). The plugin base owns one engine, loads its script during start-up
// and destroys the engine with the plugin; the destructor stops and joins every monitor.
//
// Thread-safety: LoadScript and the destructor belong to one thread (the one that initialises
// the plugin); the Lua state is used only there. Failures are reported in the log only.

#include <memory>

namespace Tavrin {

class LuaScriptEnginePrivate;
class LuaScriptEngineTestPeer;

class LuaScriptEngine {
 public:
  // Creates the Lua state and opens the standard libraries; a state that cannot be created
  // leaves the engine usable but every LoadScript fails.
  LuaScriptEngine();
  // Tells every folder monitor to stop and waits for it, then closes the Lua state.
  ~LuaScriptEngine();
  LuaScriptEngine(const LuaScriptEngine&) = delete;
  LuaScriptEngine& operator=(const LuaScriptEngine&) = delete;

  // Loads and runs the script file at `path` (absolute, or relative to the process's current
  // directory) in protected mode. Returns false, with an Error line, when no file exists at
  // the path, when the path cannot be made canonical, or when there is no Lua state; then
  // nothing is registered. Otherwise returns true, also when the script fails to compile or to
  // run (its Lua error message is logged at Error when it is a string or a number): the file is
  // registered with its changed mark false (a file loaded before keeps its mark) and, the
  // first time a script is loaded from its folder, a monitor starts watching the folder.
  // Folder and file are compared with ASCII capitals taken as small letters.
  bool LoadScript(const char* path);

 private:
  friend class LuaScriptEngineTestPeer;
  explicit LuaScriptEngine(std::unique_ptr<LuaScriptEnginePrivate> impl);

  LuaScriptEnginePrivate* impl_;  // owned; deleted by the destructor
};

}  // namespace Tavrin
