// The folder monitors: marks set by writes, one monitor per folder, stopping, and failures.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <lua.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DirWatch.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "script/LuaScriptEngine.h"
#include "tests/script/LuaScriptEngineTestPeer.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Tavrin::LuaScriptEngine;
using Tavrin::LuaScriptEngineTestPeer;
using Tavrin::MonitorHooks;
using Tavrin::plat::DirWatch;
using Tavrin::plat::ErrorKind;
using Tavrin::plat::SysError;
using Tavrin::test::LogCapture;
using Tavrin::test::TempFolder;
using Tavrin::test::WaitUntil;

constexpr char kNotified[] = "Notify monitor thread exit.";

std::string Key(const std::string& path) {
  return Tavrin::plat::AsciiLower(fs::canonical(path).string());
}

void Append(const std::string& path, const std::string& text = "-- more\n") {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

std::vector<std::string> ErrorTexts(const LogCapture& log) {
  std::vector<std::string> texts;
  for (const auto& entry : log.Entries()) {
    if (!entry.trace && entry.level == LogLevel::kError) texts.push_back(entry.message);
  }
  return texts;
}

// An engine whose monitors count the reads they start, so that a test knows when a monitor
// watches and when it has taken a reported change (it starts the next read then).
class FolderMonitorTest : public ::testing::Test {
 protected:
  FolderMonitorTest() {
    MonitorHooks hooks = MonitorHooks::Platform();
    auto read = hooks.read;
    hooks.read = [this, read](DirWatch& watch, std::size_t bytes) {
      SysError error = read(watch, bytes);
      ++reads_;
      return error;
    };
    engine_ = LuaScriptEngineTestPeer::Make(std::move(hooks));
    peer_ = std::make_unique<LuaScriptEngineTestPeer>(engine_.get());
  }

  bool Mark(const std::string& folder, const std::string& file) {
    auto files = peer_->Files(folder);
    auto found = files.find(file);
    return found != files.end() && found->second;
  }

  LogCapture log_;
  TempFolder folder_;
  std::atomic<int> reads_{0};
  std::unique_ptr<LuaScriptEngine> engine_;
  std::unique_ptr<LuaScriptEngineTestPeer> peer_;
};

TEST_F(FolderMonitorTest, WriteToALoadedScriptSetsOnlyItsMarkMatchingLetterCase) {
  std::string first = folder_.Write("first.lua", "a = 1\n");
  std::string second = folder_.Write("Second.LUA", "b = 1\n");
  std::string other = folder_.Write("other.txt", "text\n");
  ASSERT_TRUE(engine_->LoadScript(first.c_str()));
  ASSERT_TRUE(engine_->LoadScript(second.c_str()));
  std::string key = Key(folder_.Path());
  ASSERT_TRUE(WaitUntil([&] { return reads_ >= 1; }));

  // A file that is not registered: the monitor takes the change and marks nothing.
  Append(other);
  ASSERT_TRUE(WaitUntil([&] { return reads_ >= 2; }));
  EXPECT_EQ(peer_->Files(key),
            (std::map<std::string, bool>{{"first.lua", false}, {"second.lua", false}}));

  // The system reports "Second.LUA"; the registered name is "second.lua".
  Append(second);
  ASSERT_TRUE(WaitUntil([&] { return Mark(key, "second.lua"); }));
  EXPECT_FALSE(Mark(key, "first.lua"));
}

// The folder's name is kept in the system's narrow code page from the caller to the Lua loader
// and the monitor: a name that is not ASCII neither stops the script nor the watching.
TEST_F(FolderMonitorTest, ScriptInAFolderWithANonAsciiNameRunsAndIsWatched) {
  const std::u16string cafe = u"caf\u00e9";  // é is in the Western and the Chinese code pages
  const std::string name = Tavrin::plat::AnsiFromUtf16(cafe.data(), cafe.size());
  ASSERT_GE(name.size(), 4u);
  ASSERT_GE(static_cast<unsigned char>(name[3]), 0x80u) << name;
  const std::string folder = Tavrin::plat::JoinPath(folder_.Path(), name);
  ASSERT_TRUE(Tavrin::plat::MakeFolder(folder).ok());
  const std::string script = Tavrin::plat::JoinPath(folder, "Script_PageGate.lua");
  Append(script, "ran = 'yes'\n");

  ASSERT_TRUE(engine_->LoadScript(script.c_str()));
  EXPECT_EQ(ErrorTexts(log_), std::vector<std::string>());
  lua_State* state = peer_->State();
  lua_getglobal(state, "ran");
  EXPECT_STREQ(lua_tostring(state, -1), "yes");
  lua_settop(state, 0);

  std::string canonical;
  ASSERT_TRUE(Tavrin::plat::CanonicalPath(folder, &canonical).ok());
  const std::string key = Tavrin::plat::AsciiLower(canonical);
  ASSERT_TRUE(WaitUntil([&] { return reads_ >= 1; }));
  Append(script);
  EXPECT_TRUE(WaitUntil([&] { return Mark(key, "script_pagegate.lua"); }));
}

TEST_F(FolderMonitorTest, WriteToAFileOfTheSameNameInASubFolderIsNotSeen) {
  std::string top = folder_.Write("top.lua", "a = 1\n");
  std::string watched = folder_.Write("watched.lua", "a = 1\n");
  fs::create_directory(fs::path(folder_.Path()) / "sub");
  std::string inner = folder_.Write("sub/watched.lua", "a = 1\n");
  ASSERT_TRUE(engine_->LoadScript(watched.c_str()));
  ASSERT_TRUE(engine_->LoadScript(top.c_str()));
  std::string key = Key(folder_.Path());
  ASSERT_TRUE(WaitUntil([&] { return reads_ >= 1; }));

  // Only the first change of a read counts, so an unwanted report of the inner write would
  // also keep the later one from marking "top.lua".
  Append(inner);
  Append(top);
  ASSERT_TRUE(WaitUntil([&] { return Mark(key, "top.lua"); }));
  EXPECT_FALSE(Mark(key, "watched.lua"));
}

TEST_F(FolderMonitorTest, PathsDifferingInLetterCaseShareOneFolderMonitorAndFileAndKeepTheMark) {
  fs::path real_folder = fs::path(folder_.Path()) / "Conf";
  fs::create_directory(real_folder);
  std::string upper = folder_.Write("Conf/Main.lua", "a = 1\n");
  std::string lower = (fs::path(folder_.Path()) / "conf" / "main.lua").string();
  if (!Tavrin::plat::PathExists(lower)) {
    // A file system that tells letter cases apart: the other spelling of the folder is a link
    // to the folder, that of the file a second name of the same file.
    fs::create_directory_symlink(real_folder, fs::path(folder_.Path()) / "conf");
    fs::create_hard_link(upper, real_folder / "main.lua");
  }
  ASSERT_TRUE(engine_->LoadScript(upper.c_str()));
  std::string key = Key(real_folder.string());
  ASSERT_TRUE(WaitUntil([&] { return reads_ >= 1; }));
  Append(upper);
  ASSERT_TRUE(WaitUntil([&] { return Mark(key, "main.lua"); }));

  ASSERT_TRUE(engine_->LoadScript(lower.c_str()));
  EXPECT_EQ(peer_->FolderKeys(), std::vector<std::string>{key});
  EXPECT_EQ(key, Tavrin::plat::AsciiLower(key));
  EXPECT_EQ(peer_->MonitorThreads(), 1);
  EXPECT_EQ(peer_->Files(key), (std::map<std::string, bool>{{"main.lua", true}}));
  EXPECT_EQ(log_.TraceEnds("LuaScriptEnginePrivate::CreateMonitorThread").size(), 1u);
}

TEST_F(FolderMonitorTest, LostChangesDoubleTheBufferUpTo64KiB) {
  // The first reads are given a buffer too small for any record, as if changes had piled up.
  constexpr std::size_t kStarved = 9;
  MonitorHooks hooks = MonitorHooks::Platform();
  auto sizes = std::make_shared<std::vector<std::size_t>>();
  auto sizes_mutex = std::make_shared<std::mutex>();
  hooks.read = [sizes, sizes_mutex](DirWatch& watch, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(*sizes_mutex);
    sizes->push_back(bytes);
    return watch.Read(sizes->size() <= kStarved ? 8 : bytes);
  };
  auto engine = LuaScriptEngineTestPeer::Make(std::move(hooks));
  LuaScriptEngineTestPeer peer(engine.get());
  std::string script = folder_.Write("a-script-with-a-longer-name.lua", "a = 1\n");
  ASSERT_TRUE(engine->LoadScript(script.c_str()));
  std::string key = Key(folder_.Path());
  // The change that did not fit may be gone; writing again is reported with the larger buffer.
  ASSERT_TRUE(WaitUntil([&] {
    Append(script);
    auto files = peer.Files(key);
    return files["a-script-with-a-longer-name.lua"];
  }));
  std::lock_guard<std::mutex> lock(*sizes_mutex);
  ASSERT_GT(sizes->size(), kStarved);
  // A network share refuses reads of more than 64 KiB: the size stays there.
  const std::vector<std::size_t> expected = {1024,  2048,  4096,  8192,  16384,
                                             32768, 65536, 65536, 65536, 65536};
  EXPECT_EQ(std::vector<std::size_t>(sizes->begin(), sizes->begin() + kStarved + 1), expected);
}

// A write through a short (8.3) name of the file may be reported by that name; the script was
// registered by its long name, and the write still marks it.
TEST_F(FolderMonitorTest, WriteReportedByTheShortNameMarksTheRegisteredLongName) {
  const std::string script = folder_.Write("Script_PageGate.lua", "a = 1\n");
  const std::string short_name = Tavrin::plat::LastPathPart(Tavrin::plat::ShortPathName(script));
  if (short_name == "Script_PageGate.lua") GTEST_SKIP() << "this file system keeps no short names";
  MonitorHooks hooks = MonitorHooks::Platform();
  auto collect = hooks.collect;
  std::atomic<int> reported{0};
  hooks.collect = [&, collect](DirWatch& watch, DirWatch::Change* first) {
    DirWatch::Outcome outcome = collect(watch, first);
    if (outcome == DirWatch::Outcome::kChange && first->name == "Script_PageGate.lua") {
      first->name = short_name;
      ++reported;
    }
    return outcome;
  };
  auto engine = LuaScriptEngineTestPeer::Make(std::move(hooks));
  LuaScriptEngineTestPeer peer(engine.get());
  ASSERT_TRUE(engine->LoadScript(script.c_str()));
  const std::string key = Key(folder_.Path());
  ASSERT_TRUE(WaitUntil([&] {
    Append(script);
    return peer.Files(key)["script_pagegate.lua"];
  }));
  EXPECT_GE(reported.load(), 1) << short_name;
  EXPECT_EQ(peer.Files(key), (std::map<std::string, bool>{{"script_pagegate.lua", true}}));
  engine.reset();  // the hook's captures go before the test's locals
}

TEST_F(FolderMonitorTest, DestroyingTheEngineStopsEveryQuietMonitorOnce) {
  for (const char* name : {"a", "b"}) {
    fs::create_directory(fs::path(folder_.Path()) / name);
    std::string script = folder_.Write(std::string(name) + "/s.lua", "x = 1\n");
    ASSERT_TRUE(engine_->LoadScript(script.c_str()));
  }
  ASSERT_EQ(peer_->MonitorThreads(), 2);
  ASSERT_TRUE(WaitUntil([&] { return reads_ >= 2; }));
  peer_.reset();
  engine_.reset();
  EXPECT_EQ(log_.Count(LogLevel::kInfo, kNotified), 2);
  EXPECT_TRUE(ErrorTexts(log_).empty());
  EXPECT_EQ(log_.TraceEnds("LuaScriptEngine::~LuaScriptEngine"), std::vector<std::string>{""});
}

TEST_F(FolderMonitorTest, DestroyingRightAfterLoadingStopsAMonitorStillStarting) {
  std::string script = folder_.Write("s.lua", "x = 1\n");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto engine = std::make_unique<LuaScriptEngine>();
    ASSERT_TRUE(engine->LoadScript(script.c_str()));
    engine.reset();  // returns whether or not the monitor had installed its stop function
  }
  EXPECT_LE(log_.Count(LogLevel::kInfo, kNotified), 20);
  EXPECT_TRUE(ErrorTexts(log_).empty());
}

struct FailureCase {
  const char* name;
  MonitorHooks hooks;
  std::string error;  // the one Error line
  bool stop_installed;
};

TEST(FolderMonitorFailureTest, AFailedStepLogsOneErrorAndDestructionStillReturns) {
  auto with = [](auto change) {
    MonitorHooks hooks = MonitorHooks::Platform();
    change(&hooks);
    return hooks;
  };
  const SysError failure{ErrorKind::kOther, 5};
  const SysError unsupported{ErrorKind::kOther, 1};
  std::vector<FailureCase> cases = {
      {"open", with([&](MonitorHooks* h) {
         h->open = [&](DirWatch&, const std::string&) { return failure; };
       }),
       "Open directory error: 5", false},
      {"event",
       with([&](MonitorHooks* h) { h->create_wait_event = [&](DirWatch&) { return failure; }; }),
       "Create change event failed: 5", false},
      {"read",
       with([&](MonitorHooks* h) { h->read = [&](DirWatch&, std::size_t) { return failure; }; }),
       "The function [ReadDirectoryChangesW()] fails: 5", true},
      // The number a Windows file system gives when it cannot report changes; the platform
      // decides whether it means that.
      {"unsupported", with([&](MonitorHooks* h) {
         h->read = [&](DirWatch&, std::size_t) { return unsupported; };
       }),
       DirWatch::Unsupported(unsupported)
           ? "The target file system does not support this operation: ReadDirectoryChangesW()."
           : "The function [ReadDirectoryChangesW()] fails: 1",
       true},
  };
  for (FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TempFolder folder;
    std::string script = folder.Write("s.lua", "x = 1\n");
    auto engine = LuaScriptEngineTestPeer::Make(std::move(c.hooks));
    ASSERT_TRUE(engine->LoadScript(script.c_str()));
    ASSERT_TRUE(WaitUntil([&] { return !ErrorTexts(log).empty(); }));
    LuaScriptEngineTestPeer peer(engine.get());
    // The monitor has ended; its stop function, when it had installed one, must touch nothing
    // of it.
    ASSERT_TRUE(WaitUntil([&] { return !peer.Watching(Key(folder.Path())); }));
    engine.reset();
    EXPECT_EQ(ErrorTexts(log), std::vector<std::string>{c.error});
    EXPECT_EQ(log.Count(LogLevel::kInfo, kNotified), c.stop_installed ? 1 : 0);
  }
}

}  // namespace
