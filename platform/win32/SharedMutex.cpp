// SharedMutex on win32: a slim reader/writer lock in the object's room. It needs no clean-up:
// it holds no handle and no memory of its own.

#include <windows.h>

#include "platform/Mutex.h"

namespace Tavrin::plat {

namespace {

SRWLOCK* Lock(unsigned char* room) { return reinterpret_cast<SRWLOCK*>(room); }

}  // namespace

SharedMutex::SharedMutex() {
  static_assert(sizeof(SRWLOCK) <= kRoomBytes, "the room holds the lock");
  InitializeSRWLock(Lock(room_));
}

SharedMutex::~SharedMutex() = default;

void SharedMutex::lock() { AcquireSRWLockExclusive(Lock(room_)); }
void SharedMutex::unlock() { ReleaseSRWLockExclusive(Lock(room_)); }
void SharedMutex::lock_shared() { AcquireSRWLockShared(Lock(room_)); }
void SharedMutex::unlock_shared() { ReleaseSRWLockShared(Lock(room_)); }

}  // namespace Tavrin::plat
