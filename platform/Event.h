#pragma once

// An auto-reset event: Set() lets exactly one current or future Wait() return kSignaled and
// resets itself in doing so; a Set() with nobody waiting is kept until the next Wait(). Several
// Set() calls before a Wait() count as one. Any thread may call Set() and Wait(); the object
// must outlive every call.
//
// win32: an unnamed event object. posix: a word the waiters sleep on (a futex).

#include <cstdint>
#include <memory>

namespace Tavrin::plat {

enum class WaitResult { kSignaled, kTimedOut, kFailed };

class Event {
 public:
  static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // False when the system could not create the event (win32 only); every operation then
  // fails: Set() does nothing and Wait() returns kFailed at once.
  bool Valid() const;
  // The system's error number for the failed creation; 0 for a valid event.
  std::int32_t CreateError() const;

  void Set();

  // Blocks until signalled or until `ms` milliseconds have passed (kInfinite: no limit).
  WaitResult Wait(std::uint32_t ms);

  // A number that identifies the event in log lines (the handle value on win32).
  std::uintptr_t Id() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Tavrin::plat
