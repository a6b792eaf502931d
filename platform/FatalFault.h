#pragma once

// Last words of a process that a fault or an abort ends: a hook that runs on the failing
// thread before the process ends as it would have without it. A library that keeps data for a
// writer thread (the host log library's queue of lines) writes it out there, since the writer
// dies with the process.
//
// posix: the signals of a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE) and SIGABRT (abort, and so
// std::terminate). win32: an exception that no handler takes (the unhandled-exception filter)
// and abort() (SIGABRT of the C run-time). The hook sits in front of whatever was installed
// before it: that runs afterwards, as it would have (a sanitizer's report, a debugger, the
// system's default end).
//
// The hook runs in a signal handler or an exception filter: it must not allocate, nor wait
// without bound for a lock the failing thread may hold. It runs at most once per process.

#include <cstddef>
#include <cstdio>

namespace Tavrin::plat {

using LastWords = void (*)();

// Installs `last_words`; true when it is in place. Only one hook is kept per process: a later
// call while one is installed does nothing and returns false.
bool InstallLastWords(LastWords last_words);

// Takes the hook out again, putting back what was installed before it where that is still in
// place, so that a module that is unloaded leaves no pointer into its image behind. Does
// nothing when no hook is installed.
void RemoveLastWords();

// Writes `size` bytes to the file behind `file` with the system's own call, past the C
// library's buffer and lock, as a hook may; the buffer must hold nothing (the stream flushed
// after its last write). Returns false when not all of them could be written.
bool WriteRaw(std::FILE* file, const char* data, std::size_t size);

}  // namespace Tavrin::plat
