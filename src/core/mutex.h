// A mutex, its scoped lock and a condition variable that clang's thread-safety
// analysis understands (-Wthread-safety, in the clang build of the test command).
//
// Members that a mutex guards are declared GUARDED_BY(mu_), functions that expect the
// caller to hold it REQUIRES(mu_), so the compiler checks what "guarded by" comments
// used to claim. With g++ the annotations compile to nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define SB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SB_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) SB_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY SB_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) SB_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) SB_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRE(...) SB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define REQUIRES(...) SB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) SB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) SB_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS SB_THREAD_ANNOTATION(no_thread_safety_analysis)

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds this mutex, where it cannot see that
  // (a callback documented to run under the lock).
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable used with a Mutex that the caller holds; each wait releases it
// while blocked and holds it again on return. Spurious wake-ups happen: wait in a loop.
class CondVar {
 public:
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Both return false when the time ran out before a notification.
  template <class Rep, class Period>
  bool waitFor(Mutex& mu, std::chrono::duration<Rep, Period> timeout) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_for(lock, timeout) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  template <class ClockT, class Duration>
  bool waitUntil(Mutex& mu, std::chrono::time_point<ClockT, Duration> deadline) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};
