/*
 * Carries a traced call's exit text and line from End to the destructor, which hands them to the
 * library's scope; without a scope from construction, both return at once.
 */
#include "log/Log.h"

#include <cstdarg>
#include <cstdio>

namespace Tavrin {

TraceScope::TraceScope(const char* source, const char* function, int line)
    : source_(source), function_(function), end_line_(line) {
  if (Log4* log = hostlog::Instance(); log != nullptr && hostlog::g_calls.is_trace_enabled(log)) {
    cover_.Begin(log, source, function, line);
  }
}

TraceScope::~TraceScope() {
  if (!cover_) return;
  if (Log4* log = hostlog::Instance(); log != nullptr && hostlog::g_calls.is_trace_enabled(log)) {
    cover_.SetEnd(end_message_.c_str(), source_, function_, end_line_);
  }
  cover_.Release();
}

void TraceScope::End(int line, const char* format, ...) {
  if (!cover_) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // A failed format keeps the earlier message and line together.
  if (n < 0) return;
  // n excludes the terminator: 1023 characters fit, 1024 need the second pass.
  if (static_cast<std::size_t>(n) < sizeof text) {
    end_message_.assign(text, static_cast<std::size_t>(n));
  } else {
    end_message_.assign(static_cast<std::size_t>(n) + 1, '\0');
    // The first pass used up args, so the list must be restarted.
    va_start(args, format);
    std::vsnprintf(&end_message_[0], end_message_.size(), format, args);
    va_end(args);
    end_message_.resize(static_cast<std::size_t>(n));
  }
  end_line_ = line;
}

}  // namespace Tavrin
