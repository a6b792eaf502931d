// Not part of any test executable: the lock-discipline check compiles it and expects clang's
// thread-safety analysis to refuse each function below, so that the annotations of
// platform/Mutex.h are known to be checked.

#include "platform/Mutex.h"

namespace Tavrin::plat {

class Counter {
 public:
  // Writes a guarded member without its mutex.
  void IncrementUnlocked() { ++count_; }
  // Calls a function that requires the mutex without holding it.
  int ReadUnlocked() { return CountLocked(); }
  // Takes the mutex that a function it calls takes again.
  void Twice() {
    MutexLock lock(mutex_);
    Increment();
  }

 private:
  void Increment() TAVRIN_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    ++count_;
  }
  int CountLocked() TAVRIN_REQUIRES(mutex_) { return count_; }

  Mutex mutex_;
  int count_ TAVRIN_GUARDED_BY(mutex_) = 0;
};

}  // namespace Tavrin::plat
