// Last words on posix: a handler for the signals of a fault and of abort() that runs the hook
// and then hands the signal on to the action that was in place before.

#include "platform/FatalFault.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace Tavrin::plat {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

std::mutex g_install_mutex;  // installing and removing
std::atomic<LastWords> g_last_words{nullptr};
std::atomic<bool> g_spoken{false};
struct sigaction g_before[kSignalCount];

int IndexOf(int signal_number) {
  for (int i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == signal_number) return i;
  }
  return -1;
}

void OnFatalSignal(int signal_number, siginfo_t* info, void* /*context*/) {
  const int saved = errno;
  LastWords last_words = g_last_words.load();
  if (last_words != nullptr && !g_spoken.exchange(true)) last_words();
  // Hand on to what was there before. A fault of the code itself comes back when the handler
  // returns, and meets that action then; a signal that was sent (abort, kill) is sent again,
  // and arrives once this handler has returned, since it is blocked meanwhile.
  const int index = IndexOf(signal_number);
  if (index >= 0) sigaction(signal_number, &g_before[index], nullptr);
  if (info == nullptr || info->si_code <= 0 || signal_number == SIGABRT) raise(signal_number);
  errno = saved;
}

}  // namespace

bool InstallLastWords(LastWords last_words) {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (last_words == nullptr || g_last_words.load() != nullptr) return false;
  g_last_words.store(last_words);
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int i = 0; i < kSignalCount; ++i) {
    if (sigaction(kSignals[i], &action, &g_before[i]) != 0) {
      for (int j = 0; j < i; ++j) sigaction(kSignals[j], &g_before[j], nullptr);
      g_last_words.store(nullptr);
      return false;
    }
  }
  return true;
}

void RemoveLastWords() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (g_last_words.load() == nullptr) return;
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction current {};
    if (sigaction(kSignals[i], nullptr, &current) != 0) continue;
    // Put back what was before only where this hook is still the action: whoever replaced it
    // since keeps theirs.
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnFatalSignal) {
      sigaction(kSignals[i], &g_before[i], nullptr);
    }
  }
  g_last_words.store(nullptr);
}

bool WriteRaw(std::FILE* file, const char* data, std::size_t size) {
  const int fd = fileno(file);
  if (fd < 0) return false;
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace Tavrin::plat
