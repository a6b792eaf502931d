/*
 * Implements the helpers for waiting, log capture, temporary folders and a refusing port. Waits
 * take their limits through Scaled, so one environment variable stretches them all. LogCapture
 * puts itself in as the logger's observer and gathers entries under its own mutex, as log calls
 * may come from several threads.
 */
#include "tests/support/TestSupport.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace Tavrin::test {

// Read from the environment at each call. std::atoi gives 0 for text that is no number, so "fast",
// "0" and "-3" all end as 1.
int TimeScale() {
  const char* text = std::getenv("TAVRIN_TEST_TIME_SCALE");
  int scale = text != nullptr ? std::atoi(text) : 1;
  return scale >= 1 ? scale : 1;
}

std::chrono::milliseconds Scaled(int ms) { return std::chrono::milliseconds(ms * TimeScale()); }

// The condition is asked before the first sleep, so one that already holds costs no wait, and once
// more at the deadline, in case it came true during the last sleep. `done` therefore has to bear
// repeated calls.
bool WaitUntil(const std::function<bool()>& done, int limit_ms) {
  auto deadline = std::chrono::steady_clock::now() + Scaled(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

LogCapture::LogCapture(LogLevel level) : previous_level_(Log4::Instance()->Level()) {
  Log4::Instance()->SetLevel(level);
  Log4::Instance()->SetObserver(this);
}

// The observer is set to null, not to an earlier one, so captures must not be nested.
LogCapture::~LogCapture() {
  Log4::Instance()->SetObserver(nullptr);
  Log4::Instance()->SetLevel(previous_level_);
}

std::vector<LogEntry> LogCapture::Entries() const {
  plat::MutexLock lock(mutex_);
  return entries_;
}

int LogCapture::Count(LogLevel level, const std::string& message) const {
  plat::MutexLock lock(mutex_);
  int n = 0;
  for (const LogEntry& e : entries_) {
    // Traces are stored with level kTrace as well, so the level alone would not keep them out of a
    // count at kTrace.
    if (!e.trace && e.level == level && e.message == message) ++n;
  }
  return n;
}

int LogCapture::CountContaining(const std::string& part) const {
  plat::MutexLock lock(mutex_);
  int n = 0;
  for (const LogEntry& e : entries_) {
    if (!e.trace && e.message.find(part) != std::string::npos) ++n;
  }
  return n;
}

std::vector<std::string> LogCapture::TraceEnds(const std::string& function) const {
  plat::MutexLock lock(mutex_);
  std::vector<std::string> ends;
  for (const LogEntry& e : entries_) {
    if (e.trace && e.trace_end && e.function == function) ends.push_back(e.message);
  }
  return ends;
}

void LogCapture::Clear() {
  plat::MutexLock lock(mutex_);
  entries_.clear();
}

void LogCapture::OnLog(LogLevel level, const char* file, const char* function, int /*line*/,
                       const char* message) {
  plat::MutexLock lock(mutex_);
  // LogEntry holds strings, so the texts are copied and the entry does not depend on the caller's
  // buffers.
  entries_.push_back(LogEntry{level, file, function, message, false, false});
}

void LogCapture::OnTrace(bool end, const char* file, const char* function, int /*line*/,
                         const char* end_message) {
  plat::MutexLock lock(mutex_);
  entries_.push_back(LogEntry{LogLevel::kTrace, file, function, end_message, true, end});
}

TempFolder::TempFolder() {
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  std::filesystem::path base = std::filesystem::temp_directory_path();
  for (;;) {
    std::filesystem::path candidate =
        base / ("tavrin-test-" + std::to_string(seed()) + "-" + std::to_string(counter++));
    std::error_code error;
    // Returns false for a folder that already exists, so only one created here is taken; otherwise
    // the counter gives the next candidate another name.
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate.string();
      return;
    }
  }
}

TempFolder::~TempFolder() {
  std::error_code error;
  // The form with an error code does not throw on a failed removal, which matters in a destructor.
  std::filesystem::remove_all(path_, error);
}

std::string TempFolder::Write(const std::string& name, const std::string& content) const {
  std::filesystem::path file = std::filesystem::path(path_) / name;
  // Binary mode keeps "\n" as one byte on Windows too. The stream closes on return, so the caller
  // finds the content written.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  return file.string();
}

RefusingPort::RefusingPort() {
  if (!plat::CreateTcpSocket(&socket_).ok()) return;
  // Port 0 lets the system choose, and LocalPort then asks which it was. If any step fails, port_
  // is 0.
  if (plat::BindLoopback(socket_, 0).ok() && !plat::LocalPort(socket_, &port_).ok()) port_ = 0;
}

RefusingPort::~RefusingPort() {
  if (socket_ != plat::kInvalidSocket) plat::CloseSocket(socket_);
}

}  // namespace Tavrin::test
