/*
 * Reads a process's thread count, memory sizes and open descriptors from /proc. ReadProcessStats
 * scans the status file line by line, then counts the entries of the fd folder, and fills *stats
 * only when all four figures were found; on failure the caller's struct stays untouched.
 */
#include "platform/ProcessStats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace Tavrin::plat {

namespace {

// The number of entries of a folder, "." and ".." left out; -1 when it cannot be read.
int CountEntries(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

bool ReadProcessStats(std::uint32_t process_id, ProcessStats* stats) {
  const std::string base = "/proc/" + std::to_string(process_id);
  std::FILE* status = std::fopen((base + "/status").c_str(), "r");
  if (status == nullptr) return false;
  ProcessStats result;
  bool have_threads = false;
  bool have_resident = false;
  bool have_size = false;
  char line[256];
  while (std::fgets(line, sizeof(line), status) != nullptr) {
    unsigned long long value = 0;
    // A line with another label fails to match and yields 0, so each line falls through to the
    // pattern that fits it, if any.
    if (std::sscanf(line, "Threads: %llu", &value) == 1) {
      result.threads = static_cast<int>(value);
      have_threads = true;
    } else if (std::sscanf(line, "VmRSS: %llu kB", &value) == 1) {
      // The kernel's kB here are 1024 bytes: 2048 kB gives 2097152.
      result.resident_bytes = value * 1024;
      have_resident = true;
    } else if (std::sscanf(line, "VmSize: %llu kB", &value) == 1) {
      result.address_space_bytes = value * 1024;
      have_size = true;
    }
  }
  std::fclose(status);
  int descriptors = CountEntries(base + "/fd");
  // Reading its own folder, the process counted the descriptor that opendir held meanwhile.
  if (process_id == CurrentProcessId() && descriptors > 0) --descriptors;
  // A process without an address space, such as a zombie, has no VmRSS or VmSize line and so fails
  // here, as does one whose fd folder cannot be read.
  if (!have_threads || !have_resident || !have_size || descriptors < 0) return false;
  result.descriptors = descriptors;
  *stats = result;
  return true;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace Tavrin::plat
