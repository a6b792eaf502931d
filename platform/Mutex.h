#pragma once

// Mutexes whose use the compiler checks. Mutex and CondVar wrap std::mutex and
// std::condition_variable, SharedMutex the backend's reader/writer lock; all carry clang's
// thread-safety attributes: a member marked TAVRIN_GUARDED_BY(mu) may be used only while `mu`
// is held, a function marked TAVRIN_REQUIRES(mu) only by a caller that holds it, one marked
// TAVRIN_EXCLUDES(mu) only by a caller that does not. clang checks this with -Wthread-safety
// (an error in the clang presets); for other compilers the macros expand to nothing.
//
//   plat::Mutex mutex_;
//   int count_ TAVRIN_GUARDED_BY(mutex_) = 0;
//   ...
//   plat::MutexLock lock(mutex_);  // held until the end of the scope
//   ++count_;
//
// Thread-safety: as the standard types they wrap. The analysis does not look into
// constructors, destructors or lambdas' callers: a lambda that touches a guarded member takes
// the lock itself.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TAVRIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVRIN_THREAD_ANNOTATION(x)
#endif

#define TAVRIN_CAPABILITY(name) TAVRIN_THREAD_ANNOTATION(capability(name))
#define TAVRIN_SCOPED_CAPABILITY TAVRIN_THREAD_ANNOTATION(scoped_lockable)
#define TAVRIN_GUARDED_BY(mu) TAVRIN_THREAD_ANNOTATION(guarded_by(mu))
#define TAVRIN_PT_GUARDED_BY(mu) TAVRIN_THREAD_ANNOTATION(pt_guarded_by(mu))
#define TAVRIN_ACQUIRED_BEFORE(...) TAVRIN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TAVRIN_ACQUIRED_AFTER(...) TAVRIN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TAVRIN_REQUIRES(...) TAVRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TAVRIN_REQUIRES_SHARED(...) \
  TAVRIN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TAVRIN_ACQUIRE(...) TAVRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TAVRIN_ACQUIRE_SHARED(...) TAVRIN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TAVRIN_RELEASE(...) TAVRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TAVRIN_RELEASE_SHARED(...) TAVRIN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TAVRIN_TRY_ACQUIRE(...) TAVRIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TAVRIN_EXCLUDES(...) TAVRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TAVRIN_ASSERT_CAPABILITY(x) TAVRIN_THREAD_ANNOTATION(assert_capability(x))
#define TAVRIN_NO_THREAD_SAFETY_ANALYSIS TAVRIN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace Tavrin::plat {

class CondVar;

// A std::mutex the analysis knows. lock/unlock/try_lock keep the standard names, so that the
// standard lock types work with it too (they are not checked; MutexLock is).
class TAVRIN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TAVRIN_ACQUIRE() { mutex_.lock(); }
  void unlock() TAVRIN_RELEASE() { mutex_.unlock(); }
  bool try_lock() TAVRIN_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds `mutex` from construction to destruction; Unlock and Lock let it go and take it again
// in between (as std::unique_lock does).
class TAVRIN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TAVRIN_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() TAVRIN_RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() TAVRIN_RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void Lock() TAVRIN_ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// A reader/writer lock the analysis knows: held exclusively (WriterLock) or shared
// (ReaderLock). Each backend has its own lock behind `lock_` (SharedMutex.cpp of
// platform/posix and platform/win32): posix a std::shared_mutex of its own; win32 a slim
// reader/writer lock of the system, which is one pointer in size and holds no handle. The standard
// one there is the threads library's rwlock behind its static initializer, set up at first use and
// never destroyed by the standard library: every such lock that was ever taken left two semaphore
// handles behind.
class TAVRIN_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() TAVRIN_ACQUIRE();
  void unlock() TAVRIN_RELEASE();
  void lock_shared() TAVRIN_ACQUIRE_SHARED();
  void unlock_shared() TAVRIN_RELEASE_SHARED();

 private:
  void* lock_ = nullptr;
};

// Holds `mutex` exclusively for the scope.
class TAVRIN_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) TAVRIN_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() TAVRIN_RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds `mutex` shared for the scope.
class TAVRIN_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) TAVRIN_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~ReaderLock() TAVRIN_RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// A std::condition_variable that waits with a Mutex held. Waits may wake without a
// notification: the caller tests its condition in a loop around them.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Lets `mutex` go, waits for a notification and takes it again before returning.
  void Wait(Mutex& mutex) TAVRIN_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    condition_.wait(lock);
    lock.release();
  }
  // As Wait, for at most `timeout`; false when the time ran out.
  template <class Rep, class Period>
  bool WaitFor(Mutex& mutex, std::chrono::duration<Rep, Period> timeout) TAVRIN_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const bool notified = condition_.wait_for(lock, timeout) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  // As Wait, until `deadline`; false when it passed.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mutex, std::chrono::time_point<Clock, Duration> deadline)
      TAVRIN_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const bool notified = condition_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  void NotifyOne() { condition_.notify_one(); }
  void NotifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace Tavrin::plat
