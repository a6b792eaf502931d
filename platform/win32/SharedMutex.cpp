// SharedMutex on win32: a slim reader/writer lock in the place of `lock_`, which it fills
// exactly. It needs no clean-up: it holds no handle and no memory of its own.

#include <windows.h>

#include "platform/Mutex.h"

namespace Tavrin::plat {

namespace {

SRWLOCK* Lock(void** place) { return reinterpret_cast<SRWLOCK*>(place); }

}  // namespace

SharedMutex::SharedMutex() {
  static_assert(sizeof(SRWLOCK) == sizeof(void*) && alignof(SRWLOCK) <= alignof(void*),
                "the lock fills the place of one pointer");
  InitializeSRWLock(Lock(&lock_));
}

SharedMutex::~SharedMutex() = default;

void SharedMutex::lock() { AcquireSRWLockExclusive(Lock(&lock_)); }
void SharedMutex::unlock() { ReleaseSRWLockExclusive(Lock(&lock_)); }
void SharedMutex::lock_shared() { AcquireSRWLockShared(Lock(&lock_)); }
void SharedMutex::unlock_shared() { ReleaseSRWLockShared(Lock(&lock_)); }

}  // namespace Tavrin::plat
