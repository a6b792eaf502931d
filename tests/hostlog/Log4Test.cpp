#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostlog/Log4.h"
#include "log/Log.h"
#include "platform/Process.h"
#include "platform/Spawn.h"
#include "tests/support/TestSupport.h"

namespace {

using Tavrin::test::LogCapture;
using Tavrin::test::TempFolder;

// Keeps the message of every line it is shown.
struct MessageObserver : LogObserver {
  std::vector<std::string> seen;
  void OnLog(LogLevel, const char*, const char*, int, const char* message) override {
    seen.push_back(message);
  }
  void OnTrace(bool, const char*, const char*, int, const char*) override {}
};

class Log4Test : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"LOGLIBRARY_LEVEL", "LOGLIBRARY_FILE", "LOGLIBRARY_PORTS"}) {
      Tavrin::plat::SetEnv(name, nullptr);
    }
    Log4::Instance()->Reload();
  }

  static std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(Log4Test, LevelSettingGatesEachLevel) {
  struct Case {
    const char* setting;
    bool trace, debug, info, warn, error;
  } cases[] = {
      {"trace", true, true, true, true, true},     {"debug", false, true, true, true, true},
      {"info", false, false, true, true, true},    {"warn", false, false, false, true, true},
      {"error", false, false, false, false, true}, {"off", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    Tavrin::plat::SetEnv("LOGLIBRARY_LEVEL", c.setting);
    Log4::Instance()->Reload();
    Log4* log = Log4::Instance();
    EXPECT_EQ(log->IsTraceEnabled(), c.trace);
    EXPECT_EQ(log->IsDebugEnabled(), c.debug);
    EXPECT_EQ(log->IsInfoEnabled(), c.info);
    EXPECT_EQ(log->IsWarnEnabled(), c.warn);
    EXPECT_EQ(log->IsErrorEnabled(), c.error);
  }
}

TEST_F(Log4Test, DisabledLevelWritesNothingAndSkipsArguments) {
  TempFolder folder;
  std::string path = folder.Path() + "/log.txt";
  Tavrin::plat::SetEnv("LOGLIBRARY_FILE", path.c_str());
  Tavrin::plat::SetEnv("LOGLIBRARY_LEVEL", "warn");
  Log4::Instance()->Reload();
  int evaluated = 0;
  auto argument = [&evaluated] {
    ++evaluated;
    return "x";
  };
  TAVRIN_LOG_INFO("Test", "Test::Run", "info %s", argument());
  TAVRIN_LOG_DEBUG("Test", "Test::Run", "debug %s", argument());
  TAVRIN_LOG_WARN("Test", "Test::Run", "warn %s", argument());
  EXPECT_EQ(evaluated, 1);
  Log4::Instance()->Reload();  // writes out what is queued
  std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("Test Test::Run:"), std::string::npos);
  EXPECT_NE(lines[0].find(" warn x"), std::string::npos);
}

// A host follows the lines of a level it does not write: the watch level lets them reach the
// observer only, and lines below both levels are still not even formatted.
TEST_F(Log4Test, WatchLevelShowsTheObserverLinesThatAreNotWritten) {
  MessageObserver observer;
  TempFolder folder;
  std::string path = folder.Path() + "/log.txt";
  Tavrin::plat::SetEnv("LOGLIBRARY_FILE", path.c_str());
  Tavrin::plat::SetEnv("LOGLIBRARY_LEVEL", "warn");
  Log4* log = Log4::Instance();
  log->Reload();
  log->SetObserver(&observer);
  log->SetWatchLevel(LogLevel::kInfo);
  EXPECT_EQ(log->Level(), LogLevel::kWarn);
  EXPECT_FALSE(log->IsDebugEnabled());
  int evaluated = 0;
  auto argument = [&evaluated] {
    ++evaluated;
    return "x";
  };
  TAVRIN_LOG_DEBUG("Test", "Test::Run", "debug %s", argument());
  TAVRIN_LOG_INFO("Test", "Test::Run", "info %s", argument());
  TAVRIN_LOG_WARN("Test", "Test::Run", "warn %s", argument());
  // Back to the default: the observer sees what is written, and info costs nothing again.
  log->SetWatchLevel(LogLevel::kOff);
  EXPECT_FALSE(log->IsInfoEnabled());
  TAVRIN_LOG_INFO("Test", "Test::Run", "info again %s", argument());
  TAVRIN_LOG_ERROR("Test", "Test::Run", "error %s", argument());
  log->SetObserver(nullptr);
  EXPECT_EQ(evaluated, 3);
  EXPECT_EQ(observer.seen, (std::vector<std::string>{"info x", "warn x", "error x"}));
  std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" warn x"), std::string::npos);
  EXPECT_NE(lines[1].find(" error x"), std::string::npos);
}

TEST_F(Log4Test, LinesStayWholeWhenThreadsLogAtOnce) {
  TempFolder folder;
  std::string path = folder.Path() + "/log.txt";
  Tavrin::plat::SetEnv("LOGLIBRARY_FILE", path.c_str());
  Log4::Instance()->Reload();
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kLines; ++i) {
        TAVRIN_LOG_INFO("Test", "Test::Thread", "t=%d i=%d %s", t, i, payload.c_str());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  Log4::Instance()->Reload();

  const std::regex shape(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  \[\d+\] Test Test::Thread:\d+ t=(\d) i=(\d+) p{300}$)");
  std::set<std::pair<int, int>> seen;
  std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    seen.emplace(std::stoi(match[1]), std::stoi(match[2]));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// Every line is "<time> <level> [<thread>] <file> <function>:<line> <message>", the message as
// printf formats it, short or long (across the end of the line's stack buffer), and the
// observer is shown the same message.
TEST_F(Log4Test, LinesCarryTheHeadAndTheMessageAsPrintfFormatsIt) {
  MessageObserver observer;
  TempFolder folder;
  std::string path = folder.Path() + "/log.txt";
  Tavrin::plat::SetEnv("LOGLIBRARY_FILE", path.c_str());
  Log4* log = Log4::Instance();
  log->Reload();
  log->SetObserver(&observer);
  std::vector<std::string> expected;
  // Logs one line and notes what printf makes of the same format and arguments.
#define TAVRIN_WARN_LINE(line, ...)                             \
  do {                                                          \
    log->WriteWarnLog("Src", "Ns::Fn", line, __VA_ARGS__);      \
    std::vector<char> printed(8192);                            \
    std::snprintf(printed.data(), printed.size(), __VA_ARGS__); \
    expected.push_back(printed.data());                         \
  } while (false)
  TAVRIN_WARN_LINE(1, "Request: %s", R"({"a":"50%","b":"%s"})");
  TAVRIN_WARN_LINE(2, "%s", "");
  TAVRIN_WARN_LINE(3, "%s tail", "x");
  TAVRIN_WARN_LINE(4, "n=%d %s", 5, "y");
  TAVRIN_WARN_LINE(5, "100%% %s", "z");
  TAVRIN_WARN_LINE(6, "%5s|", "ab");
  TAVRIN_WARN_LINE(7, "%.2s|", "abc");
  TAVRIN_WARN_LINE(8, "no conversion");
  TAVRIN_WARN_LINE(-9, "%s", "a negative line");
  for (std::size_t size = 900; size < 1100; size += 7) {
    const std::string text(size, 'q');
    TAVRIN_WARN_LINE(static_cast<int>(size), "Request: %s.", text.c_str());
  }
  const std::string huge(5000, 'h');
  TAVRIN_WARN_LINE(10, "%s", huge.c_str());
  log->SetObserver(nullptr);
  log->Reload();

  EXPECT_EQ(observer.seen, expected);
  const std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), expected.size());
  const std::regex head(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z WARN  \[(\d+)\] Src Ns::Fn:(-?\d+) )");
  const std::string thread = std::to_string(Tavrin::plat::CurrentThreadId());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(lines[i], match, head)) << lines[i];
    EXPECT_EQ(match[1].str(), thread);
    EXPECT_EQ(lines[i].substr(static_cast<std::size_t>(match.length(0))), expected[i]);
  }
  EXPECT_NE(lines[8].find(" Src Ns::Fn:-9 a negative line"), std::string::npos);
}

// An Error line is on file, after every line logged before it, when its call returns; the
// lines before it would otherwise still wait for the writer.
TEST_F(Log4Test, ErrorLineIsWrittenWithEverythingBeforeItWhenItsCallReturns) {
  TempFolder folder;
  std::string path = folder.Path() + "/log.txt";
  Tavrin::plat::SetEnv("LOGLIBRARY_FILE", path.c_str());
  Log4::Instance()->Reload();
  for (int i = 0; i < 100; ++i) TAVRIN_LOG_INFO("Test", "Test::Run", "info %d", i);
  const std::string long_text(3000, 'e');  // longer than a line's buffer on the stack
  TAVRIN_LOG_ERROR("Test", "Test::Run", "error %d %s", 100, long_text.c_str());
  std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 101u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_NE(lines[i].find(" INFO  ["), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("Test Test::Run:"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(" info " + std::to_string(i)), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[100].find(" ERROR ["), std::string::npos) << lines[100];
  EXPECT_NE(lines[100].find("Test Test::Run:"), std::string::npos) << lines[100];
  EXPECT_EQ(lines[100].substr(lines[100].find(" error 100 ")), " error 100 " + long_text);
}

// The child of the tests below: a thread logs kExitLines lines, long before the writer would
// have written them by itself, and then the process ends as TAVRIN_TEST_FAILURE says: it exits
// once the thread has ended (unset), or the thread aborts ("abort", as std::terminate does) or
// faults ("fault", a write to an address where nothing is).
constexpr int kExitLines = 3000;
TEST(Log4ExitChild, DISABLED_LogsOnAThreadAndEnds) {
  Log4::Instance()->SetLevel(LogLevel::kInfo);
  const char* failure = std::getenv("TAVRIN_TEST_FAILURE");
  const std::string how = failure != nullptr ? failure : "";
  std::thread([&how] {
    for (int i = 0; i < kExitLines; ++i) TAVRIN_LOG_INFO("Test", "Test::Child", "line %d", i);
    if (how == "abort") std::abort();
    if (how == "fault") {
      // An address no page is mapped at: a fault of the processor, not a check of the compiler.
      volatile std::uintptr_t nowhere = 16;
      *reinterpret_cast<volatile int*>(nowhere) = 1;
    }
  }).join();
}

// Runs that child with `failure` (nullptr: none) and the log in `folder`; returns its exit code
// and expects every one of its lines on file, in order.
int RunExitChild(const TempFolder& folder, const char* failure) {
  const std::string path = folder.Path() + "/log.txt";
  Tavrin::plat::SetEnv("LOGLIBRARY_FILE", path.c_str());
  Tavrin::plat::SetEnv("LOGLIBRARY_LEVEL", "info");
  Tavrin::plat::SetEnv("TAVRIN_TEST_FAILURE", failure);
  Tavrin::plat::SpawnOptions options;
  options.output_path = folder.Path() + "/child.txt";
  std::string error;
  std::unique_ptr<Tavrin::plat::ChildProcess> child = Tavrin::plat::ChildProcess::Start(
      Tavrin::plat::ExecutablePath(),
      {"--gtest_also_run_disabled_tests",
       "--gtest_filter=Log4ExitChild.DISABLED_LogsOnAThreadAndEnds"},
      options, &error);
  Tavrin::plat::SetEnv("TAVRIN_TEST_FAILURE", nullptr);
  int code = -1;
  EXPECT_TRUE(child) << error;
  if (!child) return code;
  EXPECT_TRUE(child->Wait(static_cast<std::uint32_t>(Tavrin::test::Scaled(60000).count()), &code));
  std::ifstream in(path);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    if (line.find(" line " + std::to_string(count)) == std::string::npos) {
      ADD_FAILURE() << "line " << count << " is: " << line;
      break;
    }
  }
  EXPECT_EQ(count, kExitLines);
  return code;
}

TEST_F(Log4Test, EveryLineOfAnEndedThreadIsWrittenByTheExit) {
  TempFolder folder;
  EXPECT_EQ(RunExitChild(folder, nullptr), 0);
}

// Lines whose calls returned are on file when the process then ends by an abort or a fault,
// though the writer thread dies with it.
TEST_F(Log4Test, EveryLineLoggedBeforeAnAbortOrAFaultIsWritten) {
  for (const char* how : {"abort", "fault"}) {
    SCOPED_TRACE(how);
    TempFolder folder;
    EXPECT_NE(RunExitChild(folder, how), 0);
  }
}

TEST_F(Log4Test, TraceScopeWritesBeginAndEndWithEndMessage) {
  LogCapture capture(LogLevel::kTrace);
  {
    TAVRIN_TRACE(trace, "Test", "Test::Traced");
    TAVRIN_TRACE_END(trace, "Return: %s", "True");
  }
  { TAVRIN_TRACE(trace, "Test", "Test::Quiet"); }
  std::vector<Tavrin::test::LogEntry> entries = capture.Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(entries[0].trace && !entries[0].trace_end);
  EXPECT_EQ(entries[0].function, "Test::Traced");
  EXPECT_TRUE(entries[1].trace_end);
  EXPECT_EQ(entries[1].message, "Return: True");
  EXPECT_EQ(capture.TraceEnds("Test::Quiet"), std::vector<std::string>{""});
}

TEST_F(Log4Test, TraceScopeIsSilentBelowTraceLevel) {
  LogCapture capture(LogLevel::kDebug);
  {
    TAVRIN_TRACE(trace, "Test", "Test::Traced");
    TAVRIN_TRACE_END(trace, "True");
  }
  EXPECT_TRUE(capture.Entries().empty());
}

TEST_F(Log4Test, AssignPortHandsOutTheRangeInTurn) {
  Tavrin::plat::SetEnv("LOGLIBRARY_PORTS", "41000-41002");
  Log4::Instance()->Reload();
  std::vector<int> ports;
  for (int i = 0; i < 5; ++i) ports.push_back(AssignPort());
  EXPECT_EQ(ports, (std::vector<int>{41000, 41001, 41002, 41000, 41001}));
}

TEST_F(Log4Test, AssignPortGivesZeroWhenUnset) {
  Log4::Instance()->Reload();
  EXPECT_EQ(AssignPort(), 0);
  EXPECT_EQ(AssignPort(), 0);
}

TEST_F(Log4Test, BadSettingsFallBackWithOneMessage) {
  struct Case {
    const char* name;
    const char* value;
    const char* mentioned;
  } cases[] = {
      {"LOGLIBRARY_LEVEL", "loud", "LOGLIBRARY_LEVEL"},
      {"LOGLIBRARY_PORTS", "9-3", "LOGLIBRARY_PORTS"},
      {"LOGLIBRARY_PORTS", "abc", "LOGLIBRARY_PORTS"},
      {"LOGLIBRARY_PORTS", "1000-70000", "LOGLIBRARY_PORTS"},
      {"LOGLIBRARY_FILE", "no-such-folder/x/log.txt", "LOGLIBRARY_FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    Tavrin::plat::SetEnv(c.name, c.value);
    ::testing::internal::CaptureStderr();
    Log4::Instance()->Reload();
    std::string said = ::testing::internal::GetCapturedStderr();
    Tavrin::plat::SetEnv(c.name, nullptr);
    EXPECT_NE(said.find(c.mentioned), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_TRUE(Log4::Instance()->IsInfoEnabled());
    EXPECT_FALSE(Log4::Instance()->IsDebugEnabled());
    EXPECT_EQ(AssignPort(), 0);
  }
}

}  // namespace
