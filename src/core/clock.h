// Injectable time source.
//
// Every component that reads the time, sleeps or waits does so through a Clock, so tests
// can replace it with a fake (tests/support/fake_clock.h): sleeps advance the fake's time,
// waits end when a test moves that time past their deadline. Wall time is for what people
// read (log times, file names, midnight); deadlines and intervals use the monotonic
// clock. Implementations are thread-safe.
#pragma once

#include <chrono>

#include "core/mutex.h"

class Wakeup;

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  // The wall time on the file system's time base: the kernel stamps a file's times from
  // a clock that ticks only every few milliseconds, so a file written just after now()
  // can carry an earlier time. A time taken here is never later than the stamp of a
  // file written after it. Fakes return now().
  virtual WallTime fileTimeNow() const { return now(); }
  virtual MonoTime monotonic() const = 0;
  virtual void sleepFor(std::chrono::nanoseconds duration) = 0;

  // Waiting on a Wakeup (below). The caller holds `mu`, which is released while the
  // thread is blocked and held again on return. The timed waits return false once this
  // clock has reached `deadline`, true when woken before it (by Wakeup::notify or,
  // rarely, spuriously): callers wait in a loop that looks at their own state. The
  // defaults wait in real time on a condition variable; a fake clock waits on its own
  // time.
  virtual bool waitUntil(Mutex& mu, Wakeup& wakeup, MonoTime deadline) REQUIRES(mu);
  virtual bool waitUntil(Mutex& mu, Wakeup& wakeup, WallTime deadline) REQUIRES(mu);
  virtual void wait(Mutex& mu, Wakeup& wakeup) REQUIRES(mu);
  virtual void notify(Wakeup& wakeup);

  // The process-wide real clock.
  static Clock& real();

 protected:
  // What a Wakeup holds for the clock that waits on it.
  static CondVar& condVar(Wakeup& wakeup);
  static bool& notifyPending(Wakeup& wakeup);
};

// A condition variable on a Clock's time: one thread waits until a deadline on that clock
// or until another thread calls notify(). Used like CondVar, with a Mutex the waiter holds
// and that the notifier sets its state under before it notifies.
class Wakeup {
 public:
  explicit Wakeup(Clock& clock) : clock_(clock) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // False once `deadline` has been reached; see Clock::waitUntil.
  bool waitUntil(Mutex& mu, Clock::MonoTime deadline) REQUIRES(mu) { return clock_.waitUntil(mu, *this, deadline); }
  bool waitUntil(Mutex& mu, Clock::WallTime deadline) REQUIRES(mu) { return clock_.waitUntil(mu, *this, deadline); }
  // Until notified (or spuriously woken).
  void wait(Mutex& mu) REQUIRES(mu) { clock_.wait(mu, *this); }
  void notify() { clock_.notify(*this); }

 private:
  friend class Clock;
  Clock& clock_;
  CondVar cv_;
  // For a clock that does not wait on cv_: a notification not yet seen by a waiter. Read
  // and written only under that clock's own lock.
  bool notifyPending_ = false;
};
