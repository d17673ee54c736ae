// Rotation of the log file at every local midnight.
//
// DailyRotation owns one thread that waits for the next local midnight, rotates the
// writer and starts over. A failed rotation prints "手动轮切日志失败: <cause>" on standard
// output (or the given console) and the thread waits for the following midnight; the
// writer's next write then opens the file again. The destructor stops and joins the
// thread. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "core/mutex.h"
#include "log/rotating_writer.h"

// The next local midnight after `now`: 00:00:00 local time at the start of the calendar
// day after the one that contains `now`. A day of 23 or 25 hours (daylight saving) is
// measured by the calendar, not as now + 24 hours, so no midnight is skipped and none
// comes twice.
[[nodiscard]] Clock::WallTime nextLocalMidnight(Clock::WallTime now);

class DailyRotation {
 public:
  using Console = std::function<void(std::string_view text)>;

  // The first target is taken from `clock` before the constructor returns. `console`
  // receives the failure text; by default it goes to standard output.
  DailyRotation(std::shared_ptr<RotatingWriter> writer, Clock& clock, Console console = {});
  ~DailyRotation();
  DailyRotation(const DailyRotation&) = delete;
  DailyRotation& operator=(const DailyRotation&) = delete;

  // Makes the thread look at the clock again now (for a clock that jumped, e.g. a fake
  // one in tests). It rotates only when the target has been reached.
  void wake();

  // Rotations attempted so far; the next target is already set when this count goes up.
  [[nodiscard]] uint64_t rotations() const;

 private:
  void run();

  const std::shared_ptr<RotatingWriter> writer_;
  Clock& clock_;
  const Console console_;

  mutable Mutex mu_;
  CondVar cv_;
  Clock::WallTime target_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  bool woken_ GUARDED_BY(mu_) = false;
  uint64_t rotations_ GUARDED_BY(mu_) = 0;
  std::thread thread_;  // last: starts after everything above is set
};
