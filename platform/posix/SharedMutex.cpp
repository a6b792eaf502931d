// SharedMutex on posix: a std::shared_mutex in the object's room.

#include <new>
#include <shared_mutex>

#include "platform/Mutex.h"

namespace Tavrin::plat {

namespace {

std::shared_mutex& Lock(unsigned char* room) {
  return *std::launder(reinterpret_cast<std::shared_mutex*>(room));
}

}  // namespace

SharedMutex::SharedMutex() {
  static_assert(sizeof(std::shared_mutex) <= kRoomBytes, "the room holds the lock");
  static_assert(alignof(std::shared_mutex) <= alignof(std::max_align_t), "and is aligned for it");
  new (room_) std::shared_mutex();
}

SharedMutex::~SharedMutex() { Lock(room_).~shared_mutex(); }

void SharedMutex::lock() { Lock(room_).lock(); }
void SharedMutex::unlock() { Lock(room_).unlock(); }
void SharedMutex::lock_shared() { Lock(room_).lock_shared(); }
void SharedMutex::unlock_shared() { Lock(room_).unlock_shared(); }

}  // namespace Tavrin::plat
