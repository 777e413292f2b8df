// A mutex, its scoped lock and a condition variable whose rules clang checks at compile time
// (-Wthread-safety): a field marked GUARDED_BY(m) is touched only with m held, and a function
// marked REQUIRES(m) is called only so. Other compilers build the same code unchecked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VORDEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORDEX_THREAD_ANNOTATION(x)
#endif
#define CAPABILITY(x) VORDEX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VORDEX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VORDEX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VORDEX_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VORDEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VORDEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VORDEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VORDEX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VORDEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace vordex {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex m_;
};

// Holds the mutex for its scope; unlock() and lock() let go of it and take it again within.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() RELEASE() {
    if (held_) m_.unlock();
  }
  void unlock() RELEASE() {
    m_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }

 private:
  Mutex& m_;
  bool held_ = true;
};

// Waits with the mutex held, which it lets go of while it sleeps, as std::condition_variable
// does; a wait may end without a notify, so each caller looks at its condition in a loop.
class CondVar {
 public:
  void wait(Mutex& m) REQUIRES(m) {
    std::unique_lock<std::mutex> lk(m.m_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // False once `until` has passed.
  bool wait_until(Mutex& m, std::chrono::steady_clock::time_point until) REQUIRES(m) {
    std::unique_lock<std::mutex> lk(m.m_, std::adopt_lock);
    const bool woken = cv_.wait_until(lk, until) == std::cv_status::no_timeout;
    lk.release();
    return woken;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace vordex
