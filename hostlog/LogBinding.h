#pragma once

// The module's way to the host's LogLibrary: Log4, ClosedCover and AssignPort, reached through
// one table of entry points that is bound at run time, so that the module imports nothing from
// the library and works beside a library of either C++ ABI a Windows host may have:
//
//   - mingw-w64 GCC's (as hostlog/ builds it; on Linux the one ABI there is): Itanium names,
//     members thiscall on 32-bit Windows, libstdc++'s std::shared_ptr;
//   - MSVC's: decorated names, members thiscall, MSVC's std::shared_ptr returned through a
//     hidden result pointer and released through its control block's virtual functions.
//
// Binding happens once, on the first call of Instance() or AssignPort() from any thread: the
// library is the one of that file name the process has already loaded (LogLibrary.dll,
// libLogLibrary.so), else the one the system's search finds under that name. Its GCC names are
// tried first, then its MSVC names; an ABI is taken when the library exports all of its names
// for Instance, the four writes, TraceBegin, SetTraceEndMsg, SetTraceEndPos and AssignPort.
// The five enabled-tests are taken where exported (as const or plain members); a library that
// keeps them inline in its header is asked to write at every level from debug up (it filters
// by its own level) and is given no trace scopes (one per traced call would cost on every
// call). With no library, or one that matches neither ABI, the null behaviour of a library
// without an instance: Instance() is null, nothing is logged, AssignPort() is 0 (the system
// picks). The library stays loaded for the rest of the process: the module may log up to the
// end of its own unload, where releasing it is not allowed.
//
// After binding, a call costs an indirect call and nothing else: no lock, no test of the
// binding. Thread-safe; the library must accept concurrent calls (it does by contract).

#include <atomic>

#include "platform/Export.h"

// The library's singleton, opaque here: only ever passed back to the library as `this`.
class Log4;

namespace Tavrin::hostlog {

// A trace scope the library handed out: the scope object and the shared pointer that owns it,
// in the layout of the library's ABI. Not copyable; releasing it (or destroying it) drops the
// module's share, and the library then writes the scope's end line.
class Cover {
 public:
  Cover() = default;
  ~Cover() { Release(); }
  Cover(const Cover&) = delete;
  Cover& operator=(const Cover&) = delete;

  explicit operator bool() const { return object_ != nullptr; }

  // Asks the library for a scope (TraceBegin on `log`, an instance it gave); stays empty when
  // it gives none. Releases the scope held before.
  void Begin(Log4* log, const char* file, const char* function, int line);
  // ClosedCover::SetTraceEndMsg("%s", message), then SetTraceEndPos, on the scope. Requires a
  // scope.
  void SetEnd(const char* message, const char* file, const char* function, int line);
  // Drops the scope; nothing when empty.
  void Release();

 private:
  void* object_ = nullptr;
  alignas(void*) unsigned char share_[2 * sizeof(void*)];  // the library's shared pointer
};

using InstanceCall = Log4* (*)();
using EnabledCall = bool(TAVRIN_THISCALL*)(Log4* log);
using WriteCall = void (*)(Log4* log, const char* file, const char* function, int line,
                           const char* format, ...);
using PortCall = int (*)();

// The bound entry points. The enabled-tests and writes are the library's own members, called
// with `log` (an instance it gave) as `this`; a write's format must be a literal of the
// caller's, outside text only an argument. The scope calls work on a Cover's shared pointer.
struct Calls {
  // Until binding, both point to functions that bind and then forward.
  std::atomic<InstanceCall> instance;
  std::atomic<PortCall> assign_port;
  EnabledCall is_trace_enabled;
  EnabledCall is_debug_enabled;
  EnabledCall is_info_enabled;
  EnabledCall is_warn_enabled;
  EnabledCall is_error_enabled;
  WriteCall write_debug TAVRIN_PRINTF(5, 6);
  WriteCall write_info TAVRIN_PRINTF(5, 6);
  WriteCall write_warn TAVRIN_PRINTF(5, 6);
  WriteCall write_error TAVRIN_PRINTF(5, 6);
  // TraceBegin into `share`; returns the scope object, null when there is none (and then
  // nothing is left in `share`).
  void* (*trace_begin)(Log4* log, const char* file, const char* function, int line,
                       unsigned char* share);
  void (*set_end)(void* object, const char* message, const char* file, const char* function,
                  int line);
  void (*release)(unsigned char* share);
};

// The table; constant-initialised, so usable from any static constructor.
extern Calls g_calls;

// Log4::Instance() of the bound library: null when there is none.
inline Log4* Instance() { return g_calls.instance.load(std::memory_order_acquire)(); }

// AssignPort() of the bound library: 0 when there is none.
inline int AssignPort() { return g_calls.assign_port.load(std::memory_order_acquire)(); }

// How the library was bound, for the module's own diagnostics: "GCC", "MSVC" or "none".
// Binds first when nothing called before.
const char* BoundAbi();

}  // namespace Tavrin::hostlog
