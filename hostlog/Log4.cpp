#include "hostlog/Log4.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/Mutex.h"
#include "platform/Process.h"

namespace {

constexpr const char* kLevelNames[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR"};

// Where lines go. Every write of a whole line happens under `mutex`.
struct Output {
  Tavrin::plat::Mutex mutex;
  std::FILE* file TAVRIN_GUARDED_BY(mutex) = nullptr;  // stderr when no file is configured
  bool owns_file TAVRIN_GUARDED_BY(mutex) = false;
  std::atomic<LogObserver*> observer{nullptr};
  // The port range as one word, first port << 16 | count, so that a reload never pairs a new
  // first port with the old count. Count 0: ports are left to the system.
  std::atomic<std::uint32_t> port_range{0};
  std::atomic<unsigned> next_port{0};
};

Output& TheOutput() {
  // Never destroyed: other modules may still log while static objects are torn down.
  static Output* output = new Output();
  return *output;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for the current UTC time.
void FormatTime(char (&out)[32]) {
  using namespace std::chrono;
  const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  long long days = now / 86400000;
  long long ms_of_day = now % 86400000;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", y, m, d,
                ms_of_day / 3600000, ms_of_day / 60000 % 60, ms_of_day / 1000 % 60,
                ms_of_day % 1000);
}

// Formats a printf message; short ones stay on the stack.
TAVRIN_PRINTF(1, 0) std::string FormatMessage(const char* format, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string("(bad log format)");
  if (static_cast<std::size_t>(n) < sizeof small)
    return std::string(small, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(&big[0], big.size(), format, args);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

void EmitLine(const char* level_name, const char* file, const char* function, int line,
              const std::string& message) {
  char time_text[32];
  FormatTime(time_text);
  char head[160];
  int head_length = std::snprintf(head, sizeof head, "%s %s [%u] ", time_text, level_name,
                                  static_cast<unsigned>(Tavrin::plat::CurrentThreadId()));
  std::string text;
  text.reserve(static_cast<std::size_t>(head_length) + std::strlen(file) + std::strlen(function) +
               message.size() + 24);
  text.append(head, static_cast<std::size_t>(head_length));
  text.append(file).append(" ").append(function).append(":").append(std::to_string(line));
  text.append(" ").append(message).append("\n");

  Output& out = TheOutput();
  Tavrin::plat::MutexLock lock(out.mutex);
  std::FILE* target = out.file != nullptr ? out.file : stderr;
  std::fwrite(text.data(), 1, text.size(), target);
  std::fflush(target);
}

LogLevel ParseLevel(const char* text, bool* ok) {
  static const struct {
    const char* name;
    LogLevel level;
  } kNames[] = {{"trace", LogLevel::kTrace}, {"debug", LogLevel::kDebug}, {"info", LogLevel::kInfo},
                {"warn", LogLevel::kWarn},   {"error", LogLevel::kError}, {"off", LogLevel::kOff}};
  for (const auto& entry : kNames) {
    if (std::strcmp(text, entry.name) == 0) {
      *ok = true;
      return entry.level;
    }
  }
  *ok = false;
  return LogLevel::kInfo;
}

// Parses "FIRST-LAST" with 1 <= FIRST <= LAST <= 65535.
bool ParsePorts(const char* text, int* first, int* last) {
  char* end = nullptr;
  long a = std::strtol(text, &end, 10);
  if (end == text || *end != '-') return false;
  const char* second = end + 1;
  long b = std::strtol(second, &end, 10);
  if (end == second || *end != '\0') return false;
  if (a < 1 || b > 65535 || a > b) return false;
  *first = static_cast<int>(a);
  *last = static_cast<int>(b);
  return true;
}

}  // namespace

Log4::Log4()
    : level_(static_cast<int>(LogLevel::kInfo)),
      output_level_(static_cast<int>(LogLevel::kInfo)),
      watch_level_(static_cast<int>(LogLevel::kOff)) {
  Reload();
}

void Log4::UpdateGate() {
  level_.store(std::min(output_level_.load(), watch_level_.load()), std::memory_order_relaxed);
}

Log4* Log4::Instance() {
  static Log4* instance = new Log4();
  return instance;
}

void Log4::Reload() {
  Output& out = TheOutput();

  int level = static_cast<int>(LogLevel::kInfo);
  if (const char* text = std::getenv("LOGLIBRARY_LEVEL"); text != nullptr && *text != '\0') {
    bool ok = false;
    level = static_cast<int>(ParseLevel(text, &ok));
    if (!ok) {
      std::fprintf(stderr,
                   "LogLibrary: LOGLIBRARY_LEVEL=\"%s\" is not one of trace, debug, info, warn, "
                   "error, off; using info\n",
                   text);
    }
  }
  output_level_.store(level, std::memory_order_relaxed);
  UpdateGate();

  int first = 0;
  int last = -1;
  if (const char* text = std::getenv("LOGLIBRARY_PORTS"); text != nullptr && *text != '\0') {
    if (!ParsePorts(text, &first, &last)) {
      std::fprintf(stderr,
                   "LogLibrary: LOGLIBRARY_PORTS=\"%s\" is not FIRST-LAST within 1-65535; "
                   "ports are left to the system\n",
                   text);
      first = 0;
      last = -1;
    }
  }
  const int count = last - first + 1 > 0 ? last - first + 1 : 0;
  out.port_range.store(static_cast<std::uint32_t>(first) << 16 | static_cast<std::uint32_t>(count));
  out.next_port.store(0);

  Tavrin::plat::MutexLock lock(out.mutex);
  if (out.owns_file) std::fclose(out.file);
  out.file = nullptr;
  out.owns_file = false;
  if (const char* path = std::getenv("LOGLIBRARY_FILE"); path != nullptr && *path != '\0') {
    out.file = std::fopen(path, "a");
    if (out.file != nullptr) {
      out.owns_file = true;
    } else {
      std::fprintf(stderr,
                   "LogLibrary: cannot open LOGLIBRARY_FILE=\"%s\"; logging to standard error\n",
                   path);
    }
  }
}

bool Log4::IsTraceEnabled() const { return Enabled(LogLevel::kTrace); }
bool Log4::IsDebugEnabled() const { return Enabled(LogLevel::kDebug); }
bool Log4::IsInfoEnabled() const { return Enabled(LogLevel::kInfo); }
bool Log4::IsWarnEnabled() const { return Enabled(LogLevel::kWarn); }
bool Log4::IsErrorEnabled() const { return Enabled(LogLevel::kError); }

void Log4::SetLevel(LogLevel level) {
  output_level_.store(static_cast<int>(level), std::memory_order_relaxed);
  UpdateGate();
}

void Log4::SetWatchLevel(LogLevel level) {
  watch_level_.store(std::max(static_cast<int>(level), static_cast<int>(LogLevel::kDebug)),
                     std::memory_order_relaxed);
  UpdateGate();
}

void Log4::SetObserver(LogObserver* observer) { TheOutput().observer.store(observer); }

void Log4::Write(LogLevel level, const char* file, const char* function, int line,
                 const char* format, va_list args) {
  if (!Enabled(level)) return;
  std::string message = FormatMessage(format, args);
  if (Written(level)) EmitLine(kLevelNames[static_cast<int>(level)], file, function, line, message);
  if (LogObserver* observer = TheOutput().observer.load()) {
    observer->OnLog(level, file, function, line, message.c_str());
  }
}

void Log4::WriteTrace(bool end, const char* file, const char* function, int line,
                      const std::string& end_message) {
  if (!IsTraceEnabled() || !Written(LogLevel::kTrace)) return;
  EmitLine(kLevelNames[0], file, function, line,
           end ? "<<< leave: " + end_message : std::string(">>> enter"));
  if (LogObserver* observer = TheOutput().observer.load()) {
    observer->OnTrace(end, file, function, line, end_message.c_str());
  }
}

#define TAVRIN_LOG4_WRITE(level)                    \
  va_list args;                                     \
  va_start(args, format);                           \
  Write(level, file, function, line, format, args); \
  va_end(args)

void Log4::WriteDebugLog(const char* file, const char* function, int line, const char* format,
                         ...) {
  TAVRIN_LOG4_WRITE(LogLevel::kDebug);
}
void Log4::WriteInfoLog(const char* file, const char* function, int line, const char* format, ...) {
  TAVRIN_LOG4_WRITE(LogLevel::kInfo);
}
void Log4::WriteWarnLog(const char* file, const char* function, int line, const char* format, ...) {
  TAVRIN_LOG4_WRITE(LogLevel::kWarn);
}
void Log4::WriteErrorLog(const char* file, const char* function, int line, const char* format,
                         ...) {
  TAVRIN_LOG4_WRITE(LogLevel::kError);
}
#undef TAVRIN_LOG4_WRITE

std::shared_ptr<ClosedCover> Log4::TraceBegin(const char* file, const char* function, int line) {
  WriteTrace(false, file, function, line, std::string());
  return std::make_shared<ClosedCover>(file, function, line);
}

ClosedCover::ClosedCover(const char* file, const char* function, int line)
    : function_(function), end_file_(file), end_line_(line) {}

ClosedCover::~ClosedCover() {
  Log4::Instance()->WriteTrace(true, end_file_.c_str(), function_.c_str(), end_line_, end_message_);
}

void ClosedCover::SetTraceEndMsg(const char* format, ...) {
  va_list args;
  va_start(args, format);
  end_message_ = FormatMessage(format, args);
  va_end(args);
}

void ClosedCover::SetTraceEndPos(const char* file, const char* /*function*/, int line) {
  end_file_ = file;
  end_line_ = line;
}

int AssignPort() {
  Output& out = TheOutput();
  const std::uint32_t range = out.port_range.load();
  const unsigned count = range & 0xFFFFu;
  if (count == 0) return 0;
  const unsigned turn = out.next_port.fetch_add(1);
  return static_cast<int>((range >> 16) + turn % count);
}
