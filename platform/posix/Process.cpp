/*
 * Answers questions about the running process, its threads and its paths through Linux and POSIX
 * calls, and makes folders, sleeps and sets the environment. The functions stand alone; the one
 * value kept between calls is the thread id, cached per thread. Failed string lookups give an
 * empty string, while CanonicalPath and MakeFolder turn errno into a SysError.
 */
#include "platform/Process.h"

#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/Text.h"
#include "platform/posix/PosixError.h"

namespace Tavrin::plat {

std::string ExecutablePath() {
  std::vector<char> buffer(PATH_MAX + 1, '\0');
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::string();
  // readlink adds no terminator, so the returned length marks the end.
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

unsigned LogicalProcessorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

std::uint32_t CurrentThreadId() {
  // One system call per thread: every log line asks.
  thread_local const std::uint32_t id = static_cast<std::uint32_t>(syscall(SYS_gettid));
  return id;
}

void NameThisThread(const char* name) {
  pthread_setname_np(pthread_self(), PrintableAsciiPrefix(name, kThreadNameLimit).c_str());
}

std::string ThisThreadName() {
  char name[kThreadNameLimit + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return std::string();
  return name;
}

std::string ParentFolder(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  // The root's slash is kept: "/etc" gives "/", whereas a path with no slash gives an empty
  // string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == '/' || b.front() == '/') return a + b;
  return a + "/" + b;
}

std::string LastPathPart(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  // A path that ends in a slash gives an empty string: "a/b/" has nothing after its last one.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool PathExists(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0;
}

SysError CanonicalPath(const std::string& path, std::string* canonical) {
  canonical->clear();
  // With a null buffer realpath allocates the result, which has to be freed here. It fails for a
  // path that does not exist, leaving *canonical empty.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return PosixError(errno);
  *canonical = resolved;
  std::free(resolved);
  return SysError::Ok();
}

// No file system here keeps a second, short name of an entry.
std::string LongPathName(const std::string& path) { return path; }
std::string ShortPathName(const std::string& path) { return path; }

SysError MakeFolder(const std::string& path) {
  // The process's umask narrows 0777. A folder that already exists is an error here (EEXIST, so
  // kOther).
  return mkdir(path.c_str(), 0777) == 0 ? SysError::Ok() : PosixError(errno);
}

void SleepMs(std::uint32_t ms) {
  // Split to keep the nanoseconds below one second: 1500 ms becomes 1 s and 500000000 ns.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep stores the time left in `left`, so the next round sleeps only the
  // remainder.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace Tavrin::plat

namespace Tavrin::plat {

void SetEnv(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace Tavrin::plat
