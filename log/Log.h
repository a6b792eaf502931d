#pragma once

// The framework's one way to log: guarded writes and trace scopes on top of the host's
// LogLibrary, reached through its run-time binding (hostlog/LogBinding.h). Each write is one
// statement naming its source file and qualified function:
//
//   TAVRIN_LOG_INFO(kSource, "Tavrin::Processor::PushRequest", "Request vector is full [%d].", n);
//
// The arguments are evaluated only when the library exists and the level is enabled. The
// format must be a literal (the compiler checks it); outside text goes in as an argument.
//
// A trace scope writes its begin line at construction and its end line, with the end message
// set last (empty by default) and the position where it was set, on every exit path:
//
//   TAVRIN_TRACE(trace, kSource, "Tavrin::Processor::PushRequest");
//   ...
//   TAVRIN_TRACE_END(trace, "True");
//
// Thread-safe: the library accepts calls from any thread; a scope belongs to its thread.

#include <string>

#include "hostlog/LogBinding.h"
#include "platform/Export.h"

#define TAVRIN_LOG_AT(test, write, source, function, ...)                                     \
  do {                                                                                        \
    if (Log4* tavrin_log_ = ::Tavrin::hostlog::Instance();                                    \
        tavrin_log_ != nullptr && ::Tavrin::hostlog::g_calls.test(tavrin_log_)) {             \
      ::Tavrin::hostlog::g_calls.write(tavrin_log_, source, function, __LINE__, __VA_ARGS__); \
    }                                                                                         \
  } while (false)

#define TAVRIN_LOG_DEBUG(source, function, ...) \
  TAVRIN_LOG_AT(is_debug_enabled, write_debug, source, function, __VA_ARGS__)
#define TAVRIN_LOG_INFO(source, function, ...) \
  TAVRIN_LOG_AT(is_info_enabled, write_info, source, function, __VA_ARGS__)
#define TAVRIN_LOG_WARN(source, function, ...) \
  TAVRIN_LOG_AT(is_warn_enabled, write_warn, source, function, __VA_ARGS__)
#define TAVRIN_LOG_ERROR(source, function, ...) \
  TAVRIN_LOG_AT(is_error_enabled, write_error, source, function, __VA_ARGS__)

#define TAVRIN_TRACE(var, source, function) ::Tavrin::TraceScope var(source, function, __LINE__)
#define TAVRIN_TRACE_END(var, ...) (var).End(__LINE__, __VA_ARGS__)

namespace Tavrin {

class TraceScope {
 public:
  // `source` and `function` must be string literals (or outlive the scope).
  TraceScope(const char* source, const char* function, int line);
  // Sets the end message and position on the library's scope (when tracing is still
  // enabled) and releases it, which writes the end line.
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

  // Sets the end message (formatted only while tracing) and the exit position; the last call
  // wins. Use TAVRIN_TRACE_END so that the line is the caller's.
  void End(int line, const char* format, ...) TAVRIN_PRINTF(3, 4);

 private:
  hostlog::Cover cover_;
  const char* source_;
  const char* function_;
  std::string end_message_;
  int end_line_;
};

}  // namespace Tavrin
