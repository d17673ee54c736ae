#include "core/clock.h"

#include <time.h>

#include <thread>

namespace {

class RealClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  WallTime fileTimeNow() const override {
    // The clock Linux takes file times from.
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return now();
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                   std::chrono::nanoseconds(ts.tv_nsec)));
  }
  MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
  void sleepFor(std::chrono::nanoseconds duration) override {
    if (duration > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duration);
  }
};

}  // namespace

bool Clock::waitUntil(Mutex& mu, Wakeup& wakeup, MonoTime deadline) {
  if (monotonic() >= deadline) return false;
  return condVar(wakeup).waitUntil(mu, deadline);
}

bool Clock::waitUntil(Mutex& mu, Wakeup& wakeup, WallTime deadline) {
  // Measured as a duration on the monotonic clock: a wall clock set while waiting moves
  // the end by as much, and the caller looks at the wall time again when woken.
  const auto left = deadline - now();
  if (left <= WallTime::duration::zero()) return false;
  return condVar(wakeup).waitFor(mu, left);
}

void Clock::wait(Mutex& mu, Wakeup& wakeup) { condVar(wakeup).wait(mu); }

void Clock::notify(Wakeup& wakeup) { condVar(wakeup).notifyAll(); }

CondVar& Clock::condVar(Wakeup& wakeup) { return wakeup.cv_; }

bool& Clock::notifyPending(Wakeup& wakeup) { return wakeup.notifyPending_; }

Clock& Clock::real() {
  static RealClock clock;
  return clock;
}
