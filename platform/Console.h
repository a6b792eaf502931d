#pragma once

// The standard output of the programs in tools/, as a person or a pipe reads it.
// All functions are thread-safe.

namespace Tavrin::plat {

// Whether standard output is a terminal (a console on win32) rather than a file or a pipe.
bool OutputIsTerminal();

// Whether standard output is a pipe whose reading end has been closed, so that nothing
// written to it will ever be read. False for a terminal or a file, and when it cannot be told.
bool OutputClosed();

// Makes a write to a closed pipe fail with an error instead of ending the program (posix:
// SIGPIPE is ignored; win32 has no such signal). Call once, early in main.
void IgnoreBrokenPipe();

}  // namespace Tavrin::plat
