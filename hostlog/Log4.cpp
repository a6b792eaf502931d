#include "hostlog/Log4.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "platform/FatalFault.h"
#include "platform/Process.h"

namespace {

constexpr const char* kLevelNames[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR"};

// The caller of a log call formats its line and appends it to a queue; a writer thread writes
// what has gathered in one go. Having been woken by the first line of an idle spell, the
// writer lets lines gather for kGatherMs before each write, and goes back to waiting without
// a time limit once a gathering brought none: lines reach the file at most about kGatherMs
// after their call, an idle library uses no CPU, and the callers wake the writer only once per
// spell of logging. A writer that has just written kBusyBatchBytes or more writes what came
// meanwhile at once, without gathering: lines come faster than a gathering needs, and a pause
// would only let the queue fill. Lines that callers hand over while the writer is not running
// wait in the queue, which the library owns: the end of the calling thread loses none of them.
//
// Some lines are written by their caller instead, with everything queued before them, so that
// they are on file when the call returns: Error lines (what a failing process wrote last is
// not lost with it), a line that finds the queue holding kQueueLimitBytes already (the caller
// waits for the backlog to be written, so that no line is dropped and memory stays bounded),
// and every line once the process has begun to exit or when no writer thread could be started.
// Reload and the end of the process write out the queue too.
constexpr auto kGatherMs = std::chrono::milliseconds(5);
constexpr std::size_t kBusyBatchBytes = 64 << 10;
// Several gatherings' worth at the busiest logging seen (two lines of about 400 bytes per
// message at 200,000 messages a second), so that a writer late from its pause is not met by
// callers that write themselves.
constexpr std::size_t kQueueLimitBytes = 4 << 20;
// The room asked for ahead of the next line: about one of the longest lines that come often
// (a message's text, some 400 bytes, with its head).
constexpr std::size_t kPrefetchBytes = 512;
constexpr std::size_t kCacheLineBytes = 64;

// Where lines go, and the queue in front of it. Lock order: write_mutex, then queue_mutex.
struct Output {
  // Held while lines are written, so that batches leave in the order they were taken.
  std::mutex write_mutex;
  std::FILE* file = nullptr;  // guarded by write_mutex; stderr when no file is configured
  bool owns_file = false;     // guarded by write_mutex

  std::mutex queue_mutex;
  std::condition_variable wake;  // the writer waits on it for the first line of a spell
  std::string queue;             // whole lines; guarded by queue_mutex
  bool writer_started = false;   // guarded by queue_mutex
  bool writer_waiting = false;   // without a time limit; guarded by queue_mutex
  bool direct = false;           // callers write themselves; guarded by queue_mutex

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

// Writes `text` and flushes. Requires: write_mutex held.
void WriteOut(Output& out, const std::string& text) {
  if (text.empty()) return;
  std::FILE* target = out.file != nullptr ? out.file : stderr;
  std::fwrite(text.data(), 1, text.size(), target);
  std::fflush(target);
}

// Writes the queue and then `line` (may be empty). Requires: write_mutex held.
void WriteQueueAnd(Output& out, const std::string& line) {
  std::string batch;
  {
    std::lock_guard<std::mutex> lock(out.queue_mutex);
    batch.swap(out.queue);
  }
  batch += line;
  WriteOut(out, batch);
}

void WriterThread() {
  Tavrin::plat::NameThisThread("loglibrary-write");
  Output& out = TheOutput();
  std::string batch;
  std::unique_lock<std::mutex> lock(out.queue_mutex);
  for (;;) {
    out.writer_waiting = true;
    out.wake.wait(lock, [&out] { return !out.queue.empty(); });
    out.writer_waiting = false;
    batch.clear();
    do {
      // Gathering, unless the last write was a busy one: callers do not wake the writer
      // meanwhile.
      lock.unlock();
      if (batch.size() < kBusyBatchBytes) std::this_thread::sleep_for(kGatherMs);
      std::lock_guard<std::mutex> write_lock(out.write_mutex);
      lock.lock();
      batch.clear();
      batch.swap(out.queue);
      lock.unlock();
      WriteOut(out, batch);
      lock.lock();
    } while (!batch.empty() || !out.queue.empty());
  }
}

// Takes `mutex` when it comes free within about a second; false when it does not. For the
// ends of the process, when the thread that holds it may have been ended, or be the one that
// waits.
bool LockWithinASecond(std::mutex& mutex) {
  for (int tries = 0; tries < 200; ++tries) {
    if (mutex.try_lock()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The last words of a process that a fault or an abort ends (platform/FatalFault.h): the lines
// queued then would die with the writer thread, so the failing thread writes them, after the
// batch the writer may be writing, and from then on every caller writes its own line. It waits
// for each lock a bounded time only, since the failing thread may hold one itself, and neither
// allocates nor goes through the C library's stream lock.
void WriteOutOnFault() {
  Output& out = TheOutput();
  const bool write_locked = LockWithinASecond(out.write_mutex);
  const bool queue_locked = LockWithinASecond(out.queue_mutex);
  out.direct = true;
  Tavrin::plat::WriteRaw(out.file != nullptr ? out.file : stderr, out.queue.data(),
                         out.queue.size());
  out.queue.clear();
  if (queue_locked) out.queue_mutex.unlock();
  if (write_locked) out.write_mutex.unlock();
}

// Starts the writer. Requires: queue_mutex held.
void StartWriter(Output& out) {
  out.writer_started = true;
  try {
    std::thread(WriterThread).detach();
  } catch (const std::exception&) {
    out.direct = true;  // no thread to be had: every caller writes its own line
    return;
  }
  Tavrin::plat::InstallLastWords(WriteOutOnFault);
}

// The queue's memory was last read by the writer, on another CPU, and unlocking the queue
// waits until every byte copied into it has been taken over from there: at info that wait
// was the largest single cost of a line to its caller. Asking now for the room where the
// next line goes lets that take-over happen while the caller goes on with its own work.
void PrepareRoom(const std::string& queue) {
  const char* next = queue.data() + queue.size();
  const char* end = queue.data() + std::min(queue.capacity(), queue.size() + kPrefetchBytes);
  for (; next < end; next += kCacheLineBytes) __builtin_prefetch(next, 1);
}

void Emit(LogLevel level, const char* text, std::size_t length) {
  Output& out = TheOutput();
  const bool urgent = level == LogLevel::kError;
  {
    std::lock_guard<std::mutex> lock(out.queue_mutex);
    if (!out.writer_started) StartWriter(out);
    if (!urgent && !out.direct && out.queue.size() < kQueueLimitBytes) {
      const bool first = out.queue.empty();
      out.queue.append(text, length);
      PrepareRoom(out.queue);
      if (first && out.writer_waiting) out.wake.notify_one();
      return;
    }
  }
  std::lock_guard<std::mutex> write_lock(out.write_mutex);
  WriteQueueAnd(out, std::string(text, length));
}
// At the end of the process: the queue is written and from then on every caller writes its own
// line. On win32 the system has ended the writer thread before a library's static objects go,
// possibly while it held a lock; every other thread is gone too then, so after a bounded wait
// for the lock the queue is written without it.
void WriteOutAtExit() {
  Output& out = TheOutput();
  const bool write_locked = LockWithinASecond(out.write_mutex);
  const bool queue_locked = LockWithinASecond(out.queue_mutex);
  out.direct = true;
  std::string batch;
  batch.swap(out.queue);
  if (queue_locked) out.queue_mutex.unlock();
  WriteOut(out, batch);
  if (write_locked) out.write_mutex.unlock();
}

struct WrittenOutAtExit {
  ~WrittenOutAtExit() {
    // The library's code may be unmapped after this: nothing of it may stay installed.
    Tavrin::plat::RemoveLastWords();
    WriteOutAtExit();
  }
} g_written_out_at_exit;

// Writes the decimal digits of `value` at `at` and returns the end.
char* PutDecimal(char* at, unsigned long value) {
  char digits[24];
  char* first = digits + sizeof digits;
  do {
    *--first = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  const std::size_t count = static_cast<std::size_t>(digits + sizeof digits - first);
  std::memcpy(at, first, count);
  return at + count;
}

char* PutText(char* at, const char* text, std::size_t length) {
  std::memcpy(at, text, length);
  return at + length;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for the current UTC time, NUL-terminated. The calendar part is
// worked out once a second per thread.
void FormatTime(char (&out)[32]) {
  using namespace std::chrono;
  const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::int64_t second = static_cast<std::int64_t>(now / 1000);
  thread_local std::int64_t t_second = -1;
  thread_local char t_calendar[24] = {};  // trivially destructible, as a thread-local must be
  if (second != t_second) {
    std::tm parts{};
    Tavrin::plat::UtcCalendar(second, &parts);
    if (std::strftime(t_calendar, sizeof t_calendar, "%Y-%m-%dT%H:%M:%S", &parts) == 0) {
      t_calendar[0] = '\0';
    }
    t_second = second;
  }
  const int milliseconds = static_cast<int>(now % 1000);
  char* at = PutText(out, t_calendar, std::strlen(t_calendar));
  *at++ = '.';
  *at++ = static_cast<char>('0' + milliseconds / 100);
  *at++ = static_cast<char>('0' + milliseconds / 10 % 10);
  *at++ = static_cast<char>('0' + milliseconds % 10);
  *at++ = 'Z';
  *at = '\0';
}

// Writes the head of a line, "<time> <level> [<thread>] <file> <function>:<line> ", into
// `out` and returns its length; 0 when it does not fit into `room` bytes with two to spare.
// The head is put together piece by piece: it is the same for every line and printf's
// machinery would cost as much again as the rest of a short line.
std::size_t FormatHead(char* out, std::size_t room, LogLevel level, const char* file,
                       const char* function, int line) {
  char time_text[32];
  FormatTime(time_text);
  const std::size_t time_length = std::strlen(time_text);
  const std::size_t file_length = std::strlen(file);
  const std::size_t function_length = std::strlen(function);
  // The numbers take at most 10 (thread) and 11 (line) bytes.
  const std::size_t most =
      time_length + 1 + 5 + 2 + 10 + 2 + file_length + 1 + function_length + 1 + 11 + 1;
  if (most + 2 > room) return 0;
  char* at = PutText(out, time_text, time_length);
  *at++ = ' ';
  at = PutText(at, kLevelNames[static_cast<int>(level)], 5);
  at = PutText(at, " [", 2);
  at = PutDecimal(at, Tavrin::plat::CurrentThreadId());
  at = PutText(at, "] ", 2);
  at = PutText(at, file, file_length);
  *at++ = ' ';
  at = PutText(at, function, function_length);
  *at++ = ':';
  if (line < 0) *at++ = '-';
  at = PutDecimal(
      at, line < 0 ? 0ul - static_cast<unsigned long>(line) : static_cast<unsigned long>(line));
  *at++ = ' ';
  return static_cast<std::size_t>(at - out);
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

// The message of a format whose one conversion is a plain "%s" (as most lines are: a fixed
// text around one argument), written into `out` by hand; -1 when the format is any other, or
// the argument null, or the message longer than `room` - 1: printf's rules then apply.
int FormatOneText(char* out, std::size_t room, const char* format, va_list args) {
  const char* percent = std::strchr(format, '%');
  if (percent == nullptr || percent[1] != 's' || std::strchr(percent + 2, '%') != nullptr) {
    return -1;
  }
  va_list copy;
  va_copy(copy, args);
  const char* text = va_arg(copy, const char*);
  va_end(copy);
  if (text == nullptr) return -1;
  const std::size_t before = static_cast<std::size_t>(percent - format);
  const std::size_t length = std::strlen(text);
  const std::size_t after = std::strlen(percent + 2);
  if (before + length + after + 1 > room) return -1;
  char* at = PutText(out, format, before);
  at = PutText(at, text, length);
  at = PutText(at, percent + 2, after);
  return static_cast<int>(at - out);
}

// Formats the whole line, head and message, into one buffer (on the stack unless it is long)
// and queues it; then shows the message to `observer`, when there is one.
TAVRIN_PRINTF(5, 0)
void EmitLine(LogLevel level, const char* file, const char* function, int line, const char* format,
              va_list args, LogObserver* observer) {
  char small[1024];
  const std::size_t head = FormatHead(small, sizeof small, level, file, function, line);
  if (head == 0) {
    // A head too long for the buffer (a very long name): the plain way.
    char time_text[32];
    FormatTime(time_text);
    const std::string text = FormatMessage(format, args);
    char tid[16];
    std::snprintf(tid, sizeof tid, "%u", static_cast<unsigned>(Tavrin::plat::CurrentThreadId()));
    std::string whole;
    whole.append(time_text).append(" ").append(kLevelNames[static_cast<int>(level)]);
    whole.append(" [").append(tid).append("] ").append(file).append(" ").append(function);
    whole.append(":").append(std::to_string(line)).append(" ").append(text).append("\n");
    Emit(level, whole.data(), whole.size());
    if (observer != nullptr) observer->OnLog(level, file, function, line, text.c_str());
    return;
  }
  const std::size_t at = head;
  const std::size_t room = sizeof small - at - 1;  // one byte for the line feed
  int n = FormatOneText(small + at, room, format, args);
  if (n < 0) {
    va_list copy;
    va_copy(copy, args);
    n = std::vsnprintf(small + at, room, format, copy);
    va_end(copy);
  }
  if (n < 0) {
    static const char kBad[] = "(bad log format)\n";
    std::memcpy(small + at, kBad, sizeof kBad);
    Emit(level, small, at + sizeof kBad - 1);
    small[at + sizeof kBad - 2] = '\0';
    if (observer != nullptr) observer->OnLog(level, file, function, line, small + at);
    return;
  }
  const std::size_t length = static_cast<std::size_t>(n);
  if (at + length + 1 < sizeof small) {
    small[at + length] = '\n';
    Emit(level, small, at + length + 1);
    small[at + length] = '\0';
    if (observer != nullptr) observer->OnLog(level, file, function, line, small + at);
    return;
  }
  std::string big(small, at);
  big.resize(at + length + 1);
  std::vsnprintf(&big[at], length + 1, format, args);
  big[at + length] = '\n';
  Emit(level, big.data(), big.size());
  big[at + length] = '\0';
  if (observer != nullptr) observer->OnLog(level, file, function, line, big.c_str() + at);
}

TAVRIN_PRINTF(5, 6)
void EmitLinef(LogLevel level, const char* file, const char* function, int line, const char* format,
               ...) {
  va_list args;
  va_start(args, format);
  EmitLine(level, file, function, line, format, args, nullptr);
  va_end(args);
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
  // The writer starts with the library's first use rather than with its first line, so that
  // the process's threads are there from then on.
  Output& out = TheOutput();
  std::lock_guard<std::mutex> lock(out.queue_mutex);
  if (!out.writer_started) StartWriter(out);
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

  // Lines logged before the reload go where they were meant to go.
  std::lock_guard<std::mutex> lock(out.write_mutex);
  WriteQueueAnd(out, std::string());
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
  LogObserver* observer = TheOutput().observer.load();
  if (!Written(level)) {
    // Watched only: the observer's, not the file's.
    if (observer != nullptr) {
      observer->OnLog(level, file, function, line, FormatMessage(format, args).c_str());
    }
    return;
  }
  EmitLine(level, file, function, line, format, args, observer);
}

void Log4::WriteTrace(bool end, const char* file, const char* function, int line,
                      const std::string& end_message) {
  if (!IsTraceEnabled() || !Written(LogLevel::kTrace)) return;
  if (end) {
    EmitLinef(LogLevel::kTrace, file, function, line, "<<< leave: %s", end_message.c_str());
  } else {
    EmitLinef(LogLevel::kTrace, file, function, line, "%s", ">>> enter");
  }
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
