#pragma once

// Stop requests for the programs in tools/: Ctrl-C and the system's request to terminate.
//
// A program calls CatchStopRequests once, early in main, and then waits with
// WaitForStopRequest (or polls StopRequested) wherever it may stop. A request stays noted once
// it arrived: every later wait returns at once. All functions are thread-safe once
// CatchStopRequests has returned.
//
// posix: SIGINT and SIGTERM (a handler that notes the request and wakes the waiters through a
// pipe). win32: the console's Ctrl-C, Ctrl-Break and close events, and a per-process stop event
// that ChildProcess::RequestStop (Spawn.h) sets, since a program started without a console of
// its own cannot be sent a Ctrl-C by another.

#include <cstdint>

namespace Tavrin::plat {

// Installs the handlers; true on success. Calling it again does nothing more.
bool CatchStopRequests();

// True once a stop request arrived.
bool StopRequested();

// Blocks until a stop request arrives or `ms` milliseconds have passed; true when one arrived
// (also when it had arrived before the call). Returns false at once when CatchStopRequests was
// never called successfully and `ms` is 0; otherwise waits the time.
bool WaitForStopRequest(std::uint32_t ms);

}  // namespace Tavrin::plat
