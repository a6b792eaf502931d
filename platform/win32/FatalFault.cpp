// Last words on win32: an unhandled-exception filter and a SIGABRT handler of the C run-time,
// each running the hook and then handing on to what was installed before it.

#include "platform/FatalFault.h"

#include <io.h>
#include <signal.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace Tavrin::plat {

namespace {

using AbortHandler = void (*)(int);

std::mutex g_install_mutex;  // installing and removing
std::atomic<LastWords> g_last_words{nullptr};
std::atomic<bool> g_spoken{false};
LPTOP_LEVEL_EXCEPTION_FILTER g_filter_before = nullptr;
AbortHandler g_abort_before = SIG_DFL;

void Speak() {
  LastWords last_words = g_last_words.load();
  if (last_words != nullptr && !g_spoken.exchange(true)) last_words();
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* exception) {
  Speak();
  return g_filter_before != nullptr ? g_filter_before(exception) : EXCEPTION_CONTINUE_SEARCH;
}

// The run-time has put back the default action before it calls the handler. Raising the
// signal again with the action from before ends the process as it would have (the default:
// exit code 3), or runs the handler that was there.
void OnAbort(int signal_number) {
  Speak();
  signal(signal_number, g_abort_before);
  raise(signal_number);
}

}  // namespace

bool InstallLastWords(LastWords last_words) {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (last_words == nullptr || g_last_words.load() != nullptr) return false;
  const AbortHandler before = signal(SIGABRT, OnAbort);
  if (before == SIG_ERR) return false;
  g_abort_before = before;
  g_last_words.store(last_words);
  g_filter_before = SetUnhandledExceptionFilter(OnUnhandledException);
  return true;
}

void RemoveLastWords() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (g_last_words.load() == nullptr) return;
  // Put back what was before only where this hook is still in place: whoever replaced it since
  // keeps theirs.
  const LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(g_filter_before);
  if (current != OnUnhandledException) SetUnhandledExceptionFilter(current);
  const AbortHandler handler = signal(SIGABRT, g_abort_before);
  if (handler != OnAbort && handler != SIG_ERR) signal(SIGABRT, handler);
  g_last_words.store(nullptr);
}

// Through the run-time's file number, so that a file opened in text mode gets the same line
// ends as the lines the C library wrote.
bool WriteRaw(std::FILE* file, const char* data, std::size_t size) {
  const int fd = _fileno(file);
  if (fd < 0) return false;
  while (size > 0) {
    const unsigned chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
    const int n = _write(fd, data, chunk);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace Tavrin::plat
