#pragma once

// Resource figures of a running process: its threads, its open descriptors (handles on win32),
// its resident memory and the size of its address space in use. The fault tests and the soak
// watch them to show that the module and the tools give back what they take.
//
// Thread-safety: every function may be called from any thread. The figures are a snapshot;
// another thread of the process may change them at once.
//
// posix: read from /proc/PID/status and /proc/PID/fd. win32: a thread snapshot (Tool Help),
// GetProcessHandleCount, the working set of GetProcessMemoryInfo and the regions that
// VirtualQueryEx finds reserved or committed.

#include <cstdint>

namespace Tavrin::plat {

struct ProcessStats {
  int threads = 0;
  int descriptors = 0;
  std::uint64_t resident_bytes = 0;
  // Reserved or mapped, whether or not in memory: a thread stack that is never freed shows
  // here long before it shows in the resident figure.
  std::uint64_t address_space_bytes = 0;
};

// The figures of the process with the system id `process_id`; false when they cannot be read
// (no such process, or no right to look at it).
bool ReadProcessStats(std::uint32_t process_id, ProcessStats* stats);

// The calling process's own id.
std::uint32_t CurrentProcessId();

}  // namespace Tavrin::plat
