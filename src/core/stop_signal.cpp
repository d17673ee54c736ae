/*
 * Ends timed waits early: pauses list their wakeups under a mutex, and a request sets the flag and
 * notifies each one.
 */
#include "core/stop_signal.h"

#include <algorithm>

void StopSignal::request() {
  MutexLock lock(mu_);
  requested_.store(true, std::memory_order_release);
  for (Wakeup* wakeup : pauses_) wakeup->notify();
}

bool StopSignal::pause(std::chrono::nanoseconds duration) {
  const Clock::MonoTime until = clock_.monotonic() + duration;
  MutexLock lock(mu_);
  Wakeup wakeup(clock_);
  pauses_.push_back(&wakeup);
  while (!requested() && clock_.monotonic() < until) (void)wakeup.waitUntil(mu_, until);
  // The wakeup is a local variable, so its pointer must leave the list before returning.
  std::erase(pauses_, &wakeup);
  return !requested();
}

bool pauseUnlessStopped(StopSignal* stop, Clock& clock, std::chrono::nanoseconds duration) {
  if (stop != nullptr) return stop->pause(duration);
  clock.sleepFor(duration);
  return true;
}
