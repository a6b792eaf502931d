#pragma once

// Helpers shared by the tests: scaled deadlines for slow runs (wine, sanitizers), a log
// capture, temporary folders, and a wait-until helper. No test may sleep to synchronise: wait
// for the condition, with a deadline scaled by TAVRIN_TEST_TIME_SCALE.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hostlog/Log4.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"

namespace Tavrin::test {

// The factor from TAVRIN_TEST_TIME_SCALE (at least 1; default 1).
int TimeScale();

// `ms` milliseconds times the time scale.
std::chrono::milliseconds Scaled(int ms);

// Polls `done` every few milliseconds until it holds or `limit` (scaled) has passed; returns
// its last value. For conditions no event reports, such as a line in a log.
bool WaitUntil(const std::function<bool()>& done, int limit_ms = 5000);

struct LogEntry {
  LogLevel level;
  std::string file;
  std::string function;
  std::string message;
  bool trace = false;      // a trace begin or end
  bool trace_end = false;  // for trace entries: the end line
};

// Records every log line and trace while it lives. Sets the level for its life (default
// trace) and restores it afterwards.
class LogCapture : public LogObserver {
 public:
  explicit LogCapture(LogLevel level = LogLevel::kTrace);
  ~LogCapture() override;

  std::vector<LogEntry> Entries() const;
  // Lines (not traces) whose message equals `message`, at `level`.
  int Count(LogLevel level, const std::string& message) const;
  // Lines (not traces) whose message contains `part`, at any level.
  int CountContaining(const std::string& part) const;
  // Trace end messages recorded for `function`, in order.
  std::vector<std::string> TraceEnds(const std::string& function) const;
  void Clear();

  void OnLog(LogLevel level, const char* file, const char* function, int line,
             const char* message) override;
  void OnTrace(bool end, const char* file, const char* function, int line,
               const char* end_message) override;

 private:
  mutable plat::Mutex mutex_;
  std::vector<LogEntry> entries_ TAVRIN_GUARDED_BY(mutex_);
  LogLevel previous_level_;
};

// A fresh, empty folder under the system's temporary folder, removed with its contents when
// the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }
  // Writes `content` to the file `name` in the folder and returns its full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A loopback port where connects are refused for as long as the object lives: a socket bound
// to it that never listens. A port merely closed again may meanwhile be taken by a listener of
// another test running beside this one. Requires: sockets started (plat::StartSockets).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  // 0 when no port could be held.
  std::uint16_t Port() const { return port_; }

 private:
  plat::SocketHandle socket_;
  std::uint16_t port_ = 0;
};

}  // namespace Tavrin::test
