#pragma once

// The threads of a loadable module and the module's own unload.
//
// A module that is unloaded while its threads run must stop every one of them before its code
// goes, and must not wait for a thread's end where the system forbids it: on win32 the module's
// static clean-up runs inside the loader's unload notification with the loader lock held, and a
// thread that ends needs that lock, so joining it there never returns. The three calls below
// give every thread the module starts one exit that is safe in both situations:
//
//   - each thread function the module starts calls ThreadLeavePoint as its very last statement,
//     after every local object of its own is gone;
//   - its owner waits for it with JoinThread instead of std::thread::join;
//   - the module's static clean-up calls BeginModuleUnload before it destroys what the threads
//     use, and destroys nothing when it reports that the process is exiting.
//
// win32: ThreadLeavePoint signals the thread's leave event and, in the same system call, enters
// an alertable wait in which an exit request it queued to itself beforehand ends the thread, so
// that once the event is set the thread never runs module code again. JoinThread waits for that
// event; during an unload it then lets the thread go (the thread ends in the loader once the
// unload is over), otherwise it joins it. posix: dlclose runs the clean-up without a lock that
// an ending thread needs, so ThreadLeavePoint does nothing and JoinThread joins.
//
// Thread-safe. None of the calls throws (but std::bad_alloc).

#include <thread>

namespace Tavrin::plat {

// The last statement of every thread function the module starts. On win32 it does not return.
void ThreadLeavePoint();

// Waits until `thread` has passed its leave point (or has ended) and releases it: afterwards
// `thread` is not joinable. Nothing for a thread that is not joinable. Requires: `thread` runs
// a function that ends with ThreadLeavePoint, and is not the calling thread.
void JoinThread(std::thread& thread);

// Called once by the module's static clean-up, before it stops the module's threads. From then
// on JoinThread never waits for a thread's end in the system's sense, only for its leave point.
// False when the whole process is exiting (win32: the loader has already ended the other
// threads, whatever locks they held): the clean-up must then destroy nothing that threads
// shared. True on posix.
bool BeginModuleUnload();

}  // namespace Tavrin::plat
