#pragma once

// The threads of a loadable module and the module's own unload.
//
// A module that is unloaded while its threads run must stop every one of them before its code
// goes, and must not wait for a thread's end where the system forbids it: on win32 the module's
// static clean-up runs inside the loader's unload notification with the loader lock held, and a
// thread that ends needs that lock, so joining it there never returns. The calls below give
// every thread the module starts one exit that is safe in both situations:
//
//   - the module starts its threads as ModuleThread, never as std::thread: the thread runs its
//     function, destroys it with everything it was given, and then passes its leave point;
//   - its owner waits for it with JoinThread, and never waits for it to begin: a thread that
//     the module starts while the host unloads it cannot begin until the unload is over (the
//     start itself waits for that only until the unload begins);
//   - the module's static clean-up calls BeginModuleUnload before it destroys what the threads
//     use, and destroys nothing when it reports that the process is exiting.
//
// win32: at its leave point a thread signals its leave event and, in the same system call,
// enters an alertable wait in which an exit request it queued to itself beforehand ends the
// thread, so that once the event is set the thread never runs module code again. Nothing of the
// thread's own is left on the heap by then. JoinThread waits for that event; during an unload
// it then lets the thread go (the thread ends in the loader once the unload is over), otherwise
// it waits for the thread's end. A thread started while the module is being unloaded (from the
// loader's notification of the unload on, which comes before the static clean-up) could begin
// only once the module's code is gone: it is started at the system's own thread exit instead,
// so that it ends by itself once the unload is over without running anything of the module's,
// and JoinThread (or Detach) destroys its function unrun. Before then, starting a thread
// returns once the loader has started it (or once the unload begins), so that a host that
// unloads the module right after starting it finds every thread past the loader. One that
// another thread started just before that notification, and that the loader has not begun by
// the time the unload joins it, is ended where it waits, in the loader, and its function
// destroyed unrun. posix: dlclose runs the clean-up
// without a lock that an ending thread needs, so a thread simply returns and JoinThread joins.
//
// Thread-safe. None of the calls throws (but std::bad_alloc), except where said.

#include <cstdint>
#include <functional>
#include <memory>

namespace Tavrin::plat {

// One thread of the module. Movable, not copyable; like std::thread, destroying or assigning
// over one that is still joinable ends the process.
class ModuleThread {
 public:
  ModuleThread() noexcept;
  // Starts a thread that runs `body`, and returns once the system has begun it (win32: once
  // the loader has started it, or the unload has begun; see above). Throws std::system_error
  // when the system starts none.
  explicit ModuleThread(std::function<void()> body);
  ~ModuleThread();
  ModuleThread(ModuleThread&& other) noexcept;
  ModuleThread& operator=(ModuleThread&& other) noexcept;
  ModuleThread(const ModuleThread&) = delete;
  ModuleThread& operator=(const ModuleThread&) = delete;

  // True from the start until JoinThread or Detach.
  bool joinable() const noexcept;
  // True when called on this thread itself.
  bool IsCurrent() const;
  // True once the system has begun the thread (win32: the loader has started it, so that an
  // unload can no longer find it waiting there); false when not joinable.
  bool Begun() const;
  // The thread's system id (what CurrentThreadId gives on it); 0 when not joinable. win32:
  // known from the start, without waiting for the thread to run (which it cannot while
  // another thread holds the loader lock). posix: waits until the thread has begun.
  std::uint32_t Id() const;
  // Lets the thread run on unowned; afterwards it is not joinable.
  void Detach();

  struct Impl;

 private:
  // Frees an Impl. Each backend defines it beside its Impl, so that the members both share
  // (platform/ModuleThreads.cpp) need not know what a thread is made of.
  struct ImplDeleter {
    void operator()(Impl* impl) const noexcept;
  };
  friend void JoinThread(ModuleThread& thread);
  std::unique_ptr<Impl, ImplDeleter> impl_;
};

// Waits until `thread` has passed its leave point (or has ended) and releases it: afterwards
// `thread` is not joinable. Nothing for a thread that is not joinable. Requires: `thread` is
// not the calling thread.
void JoinThread(ModuleThread& thread);

// Called once by the module's static clean-up, before it stops the module's threads. From then
// on JoinThread never waits for a thread's end in the system's sense, only for its leave point.
// False when the whole process is exiting (win32: the loader has already ended the other
// threads, whatever locks they held): the clean-up must then destroy nothing that threads
// shared. True on posix.
bool BeginModuleUnload();

}  // namespace Tavrin::plat
