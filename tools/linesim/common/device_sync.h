// The lock, the wake-up and the stop flag of one simulator.
//
// A simulator keeps its state GUARDED_BY(sync_.mu); after a change that someone may be
// waiting for it calls notify(). Tests wait for a condition with a bound (waitFor), the
// device's own threads wait out a fault's delay with pause(), which stop() cuts short.
// Thread-safe; notify() costs next to nothing while nobody waits, so a simulator can call
// it on every request of a benchmark.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

#include "core/mutex.h"

namespace linesim {

class DeviceSync {
 public:
  // Guards the owning simulator's state.
  mutable Mutex mu;

  // Wakes the callers of waitFor(), pause(), wait() and waitUntil().
  void notify() const;
  // From now on pause() returns false at once; wakes every waiter.
  void requestStop();
  [[nodiscard]] bool stopping() const { return stopping_.load(); }

  // Waits until `pred` holds, re-checked after every notify() and at least every 10 ms
  // (conditions on state outside the simulator are seen too); false when `bound` passes
  // first. `pred` is called without `mu` held.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound) const EXCLUDES(mu);
  // Sleeps `d` unless requestStop() comes first; false when stopping.
  bool pause(std::chrono::milliseconds d) const EXCLUDES(mu);

  // For a device thread with a wait loop of its own: blocks until notify() (or a
  // spurious wake-up), or until `deadline`.
  void wait() const REQUIRES(mu);
  void waitUntil(std::chrono::steady_clock::time_point deadline) const REQUIRES(mu);

 private:
  mutable CondVar changed_;
  mutable std::atomic<size_t> waiters_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace linesim
