// A stop asked of the whole service, and the pauses it cuts short.
//
// Start-up turns a termination signal (SIGTERM, SIGINT) into request(), on a thread of its
// own; nothing here runs in a signal handler. The station loop and the report's retries
// look at requested() between their steps and pause through pause(), which ends at once
// when a stop is asked for, so the service stops at its next step instead of after the
// pauses still ahead of it. Pauses are waits on the Clock, so a fake clock drives them in
// tests (they are waits, not sleeps: FakeClock::sleeps() does not list them).
// Thread-safe; any number of threads may pause at once.
#pragma once

#include <atomic>
#include <chrono>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"

class StopSignal {
 public:
  explicit StopSignal(Clock& clock) : clock_(clock) {}
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Asks for the stop and ends every pause under way. Once asked, it stays asked.
  void request() EXCLUDES(mu_);
  [[nodiscard]] bool requested() const { return requested_.load(std::memory_order_acquire); }

  // Waits `duration` on the clock. True when the whole pause passed; false, at once, when
  // a stop was or is asked for meanwhile.
  [[nodiscard]] bool pause(std::chrono::nanoseconds duration) EXCLUDES(mu_);

 private:
  Clock& clock_;
  Mutex mu_;
  // One per pause under way, so that each waiter is woken (a fake clock hands a single
  // notification of a Wakeup to one waiter only).
  std::vector<Wakeup*> pauses_ GUARDED_BY(mu_);
  // Set under mu_, so a pause that looked at it and found it clear is woken.
  std::atomic<bool> requested_{false};
};

// Pauses `duration` through `stop` when there is one (false: the stop cut it short), else
// sleeps on `clock` (true).
[[nodiscard]] bool pauseUnlessStopped(StopSignal* stop, Clock& clock, std::chrono::nanoseconds duration);
