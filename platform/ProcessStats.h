#pragma once

// Resource figures of a running process: its threads, its open descriptors (handles on win32)
// and its resident memory. The fault tests and the soak watch them to show that the module
// gives back what it takes.
//
// Thread-safety: every function may be called from any thread. The figures are a snapshot;
// another thread of the process may change them at once.
//
// posix: read from /proc/PID/status and /proc/PID/fd. win32: a thread snapshot (Tool Help),
// GetProcessHandleCount and the working set of GetProcessMemoryInfo.

#include <cstdint>

namespace Tavrin::plat {

struct ProcessStats {
  int threads = 0;
  int descriptors = 0;
  std::uint64_t resident_bytes = 0;
};

// The figures of the process with the system id `process_id`; false when they cannot be read
// (no such process, or no right to look at it).
bool ReadProcessStats(std::uint32_t process_id, ProcessStats* stats);

// The calling process's own id.
std::uint32_t CurrentProcessId();

}  // namespace Tavrin::plat
