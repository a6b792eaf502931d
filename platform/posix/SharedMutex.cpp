// SharedMutex on posix: a std::shared_mutex of its own.

#include <shared_mutex>

#include "platform/Mutex.h"

namespace Tavrin::plat {

namespace {

// The cast must name the very type the constructor allocates, as a void pointer carries none.
std::shared_mutex& Lock(void* lock) { return *static_cast<std::shared_mutex*>(lock); }

}  // namespace

SharedMutex::SharedMutex() : lock_(new std::shared_mutex()) {}

// Deleting needs the real type for the destructor to run; no thread may still hold the lock.
SharedMutex::~SharedMutex() { delete static_cast<std::shared_mutex*>(lock_); }

void SharedMutex::lock() { Lock(lock_).lock(); }
void SharedMutex::unlock() { Lock(lock_).unlock(); }
void SharedMutex::lock_shared() { Lock(lock_).lock_shared(); }
void SharedMutex::unlock_shared() { Lock(lock_).unlock_shared(); }

}  // namespace Tavrin::plat
