#pragma once

// LogLibrary: the host's logging and port library, a shared library of its own
// (libLogLibrary.so, LogLibrary.dll) that the module binds to at run time (LogBinding.h).
//
// Log4 is a process-wide singleton that writes one line per call: time (UTC, milliseconds),
// level, thread id, source file, function, line and message. Lines are whole even when many
// threads log at once. ClosedCover is a trace scope: TraceBegin writes its begin line, the
// scope's destruction its end line with the end message and position set on it. AssignPort
// hands out local TCP ports. Every function is thread-safe.
//
// A call formats its line and queues it for the library's writer thread, which writes lines in
// order, at most about 5 ms after their call. An Error line, and a line that finds the queue
// full, is written by its caller with everything queued before it, before the call returns;
// Reload and the end of the process write out the queue first.
//
// Configuration comes from the environment when the singleton is made (and again on Reload):
//   LOGLIBRARY_LEVEL  trace, debug, info, warn, error or off (default info)
//   LOGLIBRARY_FILE   append to this file (default: standard error)
//   LOGLIBRARY_PORTS  FIRST-LAST: AssignPort hands these out in turn; unset: 0 (any port)
// A bad setting gets one message on standard error and the default; a file that cannot be
// opened, one warning and standard error.

#include <atomic>
#include <cstdarg>
#include <memory>
#include <string>

#include "platform/Export.h"

enum class LogLevel : int { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kOff = 5 };

// Receives every line that passes the level, and those that the watch level lets through
// without writing them (tests, tools). Called on the logging thread, outside the library's
// lock; it must not log itself.
class LogObserver {
 public:
  virtual ~LogObserver() = default;
  virtual void OnLog(LogLevel level, const char* file, const char* function, int line,
                     const char* message) = 0;
  // A trace scope's begin (end false) or end (end true, with its end message and position).
  virtual void OnTrace(bool end, const char* file, const char* function, int line,
                       const char* end_message) = 0;
};

class LOGLIBRARY_API ClosedCover {
 public:
  ClosedCover(const char* file, const char* function, int line);
  // Writes the end line: the end message and the exit position (the begin position when
  // none was set), if tracing is still enabled.
  ~ClosedCover();
  ClosedCover(const ClosedCover&) = delete;
  ClosedCover& operator=(const ClosedCover&) = delete;

  void SetTraceEndMsg(const char* format, ...) TAVRIN_PRINTF(2, 3);
  void SetTraceEndPos(const char* file, const char* function, int line);

 private:
  std::string function_;
  std::string end_message_;
  std::string end_file_;
  int end_line_ = 0;
};

class LOGLIBRARY_API Log4 {
 public:
  // The singleton; never null in this implementation (callers still test it).
  static Log4* Instance();

  // Exported, not inline, so that a module that binds at run time can ask them.
  bool IsTraceEnabled() const;
  bool IsDebugEnabled() const;
  bool IsInfoEnabled() const;
  bool IsWarnEnabled() const;
  bool IsErrorEnabled() const;

  // Formats and writes one line. The format is a literal of the caller's; outside text comes
  // only as an argument.
  void WriteDebugLog(const char* file, const char* function, int line, const char* format, ...)
      TAVRIN_PRINTF(5, 6);
  void WriteInfoLog(const char* file, const char* function, int line, const char* format, ...)
      TAVRIN_PRINTF(5, 6);
  void WriteWarnLog(const char* file, const char* function, int line, const char* format, ...)
      TAVRIN_PRINTF(5, 6);
  void WriteErrorLog(const char* file, const char* function, int line, const char* format, ...)
      TAVRIN_PRINTF(5, 6);

  // Writes the begin line of a trace scope and returns the scope.
  std::shared_ptr<ClosedCover> TraceBegin(const char* file, const char* function, int line);

  // Host-side controls (tools and tests): write out the queued lines and re-read the
  // environment; change the level of what is written; install an observer (null removes it;
  // the caller keeps it alive while installed).
  void Reload();
  void SetLevel(LogLevel level);
  LogLevel Level() const {
    return static_cast<LogLevel>(output_level_.load(std::memory_order_relaxed));
  }
  void SetObserver(LogObserver* observer);
  // Lines from `level` on reach the observer even where the level leaves them unwritten, so
  // that a host can follow what a module says without showing it; kOff (the default): the
  // observer sees what is written. Lines below both levels still cost nothing: the callers'
  // level tests stay false for them. Never below kDebug: trace scopes are not watched.
  void SetWatchLevel(LogLevel level);

  // Internal: one formatted write at a level.
  void Write(LogLevel level, const char* file, const char* function, int line, const char* format,
             va_list args) TAVRIN_PRINTF(6, 0);
  void WriteTrace(bool end, const char* file, const char* function, int line,
                  const std::string& end_message);

 private:
  Log4();
  // Whether a line of `level` is made at all: written, watched, or both.
  bool Enabled(LogLevel level) const {
    return static_cast<int>(level) >= level_.load(std::memory_order_relaxed);
  }
  bool Written(LogLevel level) const {
    return static_cast<int>(level) >= output_level_.load(std::memory_order_relaxed);
  }
  // level_ is the lower of the two others; each setter updates it.
  void UpdateGate();
  std::atomic<int> level_;
  std::atomic<int> output_level_;
  std::atomic<int> watch_level_;
};

// A local TCP port for a client socket, from LOGLIBRARY_PORTS in turn; 0 (the system picks)
// when unset.
LOGLIBRARY_API int AssignPort();
