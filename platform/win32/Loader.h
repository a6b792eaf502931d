#pragma once

// What the win32 backend asks the system's loader about the module's situation.

namespace Tavrin::plat {

// True once the whole process is exiting: the loader's own flag, set before it notifies the
// modules of the process's end (RtlDllShutdownInProgress). Then the other threads are already
// gone, whatever locks they held, and other modules may have been notified before this one.
bool ProcessExiting();

}  // namespace Tavrin::plat
