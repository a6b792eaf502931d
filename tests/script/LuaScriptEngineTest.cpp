// Loading scripts: path resolution, Lua errors, registration of folders and files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <lua.hpp>
#include <map>
#include <string>

#include "platform/Process.h"
#include "platform/Text.h"
#include "script/LuaScriptEngine.h"
#include "tests/script/LuaScriptEngineTestPeer.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Tavrin::LuaScriptEngine;
using Tavrin::LuaScriptEngineTestPeer;
using Tavrin::test::LogCapture;
using Tavrin::test::TempFolder;

// The traced name has to match this text exactly, since the tests look up the load's closing trace
// value by it: "Success." or "False".
constexpr char kLoad[] = "LuaScriptEnginePrivate::LoadScript";

// Gives the form in which the engine files a folder: resolved, with ASCII letters lowered. The
// path must exist, because fs::canonical throws otherwise.
std::string Key(const std::string& path) {
  return Tavrin::plat::AsciiLower(fs::canonical(path).string());
}

// Trace entries are left out, so only real Error messages count. The condition adds 1 or 0 for an
// entry.
int ErrorLines(const LogCapture& log) {
  int n = 0;
  for (const auto& entry : log.Entries()) n += !entry.trace && entry.level == LogLevel::kError;
  return n;
}

// Member order matters. The log is built first, so it sees the engine's construction, and members
// are destroyed in reverse, so the engine stops watching while its folder and the log still exist.
class LuaScriptEngineTest : public ::testing::Test {
 protected:
  LuaScriptEngineTest() : peer_(&engine_) {}

  LogCapture log_;
  TempFolder folder_;
  LuaScriptEngine engine_;
  LuaScriptEngineTestPeer peer_;
};

TEST_F(LuaScriptEngineTest, RunsScriptWithTheStandardLibrariesAndRegistersItInLowerCase) {
  // A failed assert ends the script before "ran" is set, so reading 'yes' back shows that the
  // library checks before it passed too.
  std::string script = folder_.Write("Script_PageGate.lua",
                                     "for _, name in ipairs({'_G', 'package', 'coroutine', 'table',"
                                     " 'io', 'os', 'string', 'math', 'utf8', 'debug'}) do\n"
                                     "  assert(type(_G[name]) == 'table', name)\n"
                                     "  assert(package.loaded[name] == _G[name], name)\n"
                                     "end\n"
                                     "assert(bit32 == nil)\n"
                                     "ran = 'yes'\n"
                                     "return 1, 2, 3\n");
  ASSERT_TRUE(engine_.LoadScript(script.c_str()));

  lua_State* state = peer_.State();
  // The script returns three values; none may stay on the state's stack after the load.
  EXPECT_EQ(lua_gettop(state), 0);
  lua_getglobal(state, "ran");
  EXPECT_STREQ(lua_tostring(state, -1), "yes");
  lua_settop(state, 0);
  EXPECT_EQ(ErrorLines(log_), 0);
  EXPECT_EQ(peer_.FolderKeys(), std::vector<std::string>{Key(folder_.Path())});
  EXPECT_EQ(peer_.Files(Key(folder_.Path())),
            (std::map<std::string, bool>{{"script_pagegate.lua", false}}));
  EXPECT_EQ(peer_.MonitorThreads(), 1);
  EXPECT_EQ(log_.TraceEnds(kLoad), std::vector<std::string>{"Success."});
  EXPECT_EQ(log_.TraceEnds("LuaScriptEnginePrivate::CreateMonitorThread"),
            std::vector<std::string>{"True"});
}

// os.time and os.date reach past January 2038, where a 32-bit time_t ends: a date then makes a
// time and back, and a time of the year 2100 is written.
TEST_F(LuaScriptEngineTest, OsTimeAndDateReachPast2038) {
  // os.time and os.date('*t') both use local time, so the zone cancels out in the round trip. The
  // '!' format is UTC and gives the same text anywhere. Its argument, 4102444800, is above
  // 2147483647, the largest signed 32-bit value.
  std::string script = folder_.Write(
      "dates.lua",
      "local t = os.time{year = 2040, month = 6, day = 15, hour = 12}\n"
      "local back = os.date('*t', t)\n"
      "later = string.format('%d-%02d-%02d %02d', back.year, back.month, back.day, back.hour)\n"
      "utc = os.date('!%Y-%m-%d %H:%M:%S', 4102444800)\n"
      "now_after_2020 = os.time() > 1577836800\n");
  ASSERT_TRUE(engine_.LoadScript(script.c_str()));
  EXPECT_EQ(ErrorLines(log_), 0);
  lua_State* state = peer_.State();
  lua_getglobal(state, "later");
  lua_getglobal(state, "utc");
  lua_getglobal(state, "now_after_2020");
  // The stack was empty, so the three globals lie at indexes 1 to 3 in the order they were pushed.
  EXPECT_STREQ(lua_tostring(state, 1), "2040-06-15 12");
  EXPECT_STREQ(lua_tostring(state, 2), "2100-01-01 00:00:00");
  EXPECT_TRUE(lua_toboolean(state, 3));
  lua_settop(state, 0);
}

TEST_F(LuaScriptEngineTest, FailingScriptLogsStringOrNumberErrorsAndIsStillRegistered) {
  struct Case {
    const char* name;
    const char* source;
    std::string logged;  // after "LoadScript() failed: "; empty: no line
  };
  // Lua puts the chunk's path before a syntax error, and the engine loads by the resolved path, so
  // the expected text needs the canonical form. This file is written here, which is why its case
  // has no source.
  std::string syntax_path = fs::canonical(folder_.Write("syntax.lua", "x = = 1\n")).string();
  // Level 0 keeps Lua from adding a position to the string, and a number never gets one, so 42 is
  // logged as "42". A table without a string form gives no line at all.
  const Case cases[] = {
      {"syntax.lua", nullptr, syntax_path + ":1: unexpected symbol near '='"},
      {"text.lua", "error('stopped here', 0)\n", "stopped here"},
      {"number.lua", "error(42)\n", "42"},
      {"table.lua", "error({reason = 'table'})\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    std::string path = c.source != nullptr ? folder_.Write(c.name, c.source) : syntax_path;
    // True means that the file was found and handed to Lua, not that it ran without error.
    EXPECT_TRUE(engine_.LoadScript(path.c_str()));
    EXPECT_EQ(lua_gettop(peer_.State()), 0);
    if (c.logged.empty()) {
      EXPECT_EQ(ErrorLines(log_), 0);
    } else {
      EXPECT_EQ(ErrorLines(log_), 1);
      EXPECT_EQ(log_.Count(LogLevel::kError, "LoadScript() failed: " + c.logged), 1);
    }
    EXPECT_EQ(log_.TraceEnds(kLoad), std::vector<std::string>{"Success."});
    EXPECT_EQ(peer_.Files(Key(folder_.Path())).count(c.name), 1u);
  }
  // Four files in one folder share a single monitor.
  EXPECT_EQ(peer_.MonitorThreads(), 1);
}

// The message must quote the path as the caller wrote it, including "no-such-folder/..", and not a
// resolved form.
TEST_F(LuaScriptEngineTest, MissingFileLogsTheCallersTextAndRegistersNothing) {
  std::string relative = "no-such-folder/../Script_Missing.lua";
  std::string absolute = folder_.Path() + "/Missing.lua";
  for (const std::string& path : {relative, absolute}) {
    SCOPED_TRACE(path);
    log_.Clear();
    EXPECT_FALSE(engine_.LoadScript(path.c_str()));
    EXPECT_EQ(ErrorLines(log_), 1);
    EXPECT_EQ(log_.Count(LogLevel::kError, "Script file [" + path + "] not exists."), 1);
    EXPECT_EQ(log_.TraceEnds(kLoad), std::vector<std::string>{"False"});
  }
  EXPECT_TRUE(peer_.FolderKeys().empty());
  EXPECT_EQ(peer_.MonitorThreads(), 0);
}

TEST_F(LuaScriptEngineTest, RelativePathResolvesAgainstTheCurrentDirectory) {
  fs::create_directory(fs::path(folder_.Path()) / "Sub");
  folder_.Write("Sub/Rel.lua", "relative = true\n");
  fs::path previous = fs::current_path();
  fs::current_path(folder_.Path());
  bool loaded = engine_.LoadScript("./Sub/../Sub/Rel.lua");
  // The directory is restored before the first ASSERT, which would leave the test early and pass
  // the changed directory on to later tests.
  fs::current_path(previous);

  ASSERT_TRUE(loaded);
  std::string key = Key(folder_.Path() + "/Sub");
  EXPECT_EQ(peer_.FolderKeys(), std::vector<std::string>{key});
  EXPECT_EQ(peer_.Files(key), (std::map<std::string, bool>{{"rel.lua", false}}));
  lua_getglobal(peer_.State(), "relative");
  EXPECT_TRUE(lua_toboolean(peer_.State(), -1));
  lua_settop(peer_.State(), 0);
}

TEST_F(LuaScriptEngineTest, WithoutALuaStateNothingIsLoadedOrRegistered) {
  std::string script = folder_.Write("any.lua", "x = 1\n");
  // The script file exists, so the refusal can only come from the absent state.
  peer_.DropState();
  EXPECT_FALSE(engine_.LoadScript(script.c_str()));
  EXPECT_EQ(ErrorLines(log_), 1);
  EXPECT_EQ(
      log_.Count(LogLevel::kError, "Lua state is not created, script [" + script + "] not loaded."),
      1);
  EXPECT_EQ(log_.TraceEnds(kLoad), std::vector<std::string>{"False"});
  EXPECT_TRUE(peer_.FolderKeys().empty());
}

TEST(LuaScriptEngineLifeTest, DestructorTracesBothHalvesInOrder) {
  LogCapture log;
  { LuaScriptEngine engine; }
  // Only closing entries are gathered, so the list is in order of completion: the private half
  // finishes within the outer destructor and therefore stands before it.
  std::vector<std::string> functions;
  for (const auto& entry : log.Entries()) {
    if (entry.trace && entry.trace_end) functions.push_back(entry.function);
  }
  EXPECT_EQ(functions, (std::vector<std::string>{"LuaScriptEnginePrivate::LuaScriptEnginePrivate",
                                                 "LuaScriptEnginePrivate::~LuaScriptEnginePrivate",
                                                 "LuaScriptEngine::~LuaScriptEngine"}));
  EXPECT_EQ(log.TraceEnds("LuaScriptEngine::~LuaScriptEngine"), std::vector<std::string>{""});
  EXPECT_EQ(log.TraceEnds("LuaScriptEnginePrivate::~LuaScriptEnginePrivate"),
            std::vector<std::string>{""});
}

}  // namespace
