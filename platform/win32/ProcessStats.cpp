#include "platform/ProcessStats.h"

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#include <tlhelp32.h>

namespace Tavrin::plat {

namespace {

// Threads of the process in a Tool Help snapshot; -1 when there is no snapshot.
int CountThreads(DWORD process_id) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry;
  entry.dwSize = sizeof(entry);
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == process_id) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

// The bytes of every region of the process that is reserved or committed.
std::uint64_t AddressSpaceInUse(HANDLE process) {
  std::uint64_t total = 0;
  MEMORY_BASIC_INFORMATION region;
  const char* at = nullptr;
  while (VirtualQueryEx(process, at, &region, sizeof(region)) == sizeof(region)) {
    if (region.State != MEM_FREE) total += region.RegionSize;
    const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    if (next <= at) break;  // the top of the address space
    at = next;
  }
  return total;
}

}  // namespace

bool ReadProcessStats(std::uint32_t process_id, ProcessStats* stats) {
  const bool own = process_id == GetCurrentProcessId();
  HANDLE process = own ? GetCurrentProcess()
                       : OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                                     static_cast<DWORD>(process_id));
  if (process == nullptr) return false;
  ProcessStats result;
  DWORD handles = 0;
  PROCESS_MEMORY_COUNTERS memory;
  memory.cb = sizeof(memory);
  const bool ok = GetProcessHandleCount(process, &handles) != 0 &&
                  GetProcessMemoryInfo(process, &memory, sizeof(memory)) != 0;
  result.address_space_bytes = AddressSpaceInUse(process);
  // The handle opened here is one of the counted ones when looking at this process.
  if (!own) CloseHandle(process);
  result.threads = CountThreads(static_cast<DWORD>(process_id));
  if (!ok || result.threads < 0 || result.address_space_bytes == 0) return false;
  result.descriptors = static_cast<int>(handles);
  result.resident_bytes = memory.WorkingSetSize;
  *stats = result;
  return true;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

}  // namespace Tavrin::plat
