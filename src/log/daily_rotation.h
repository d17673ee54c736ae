// Rotation of the log file at every local midnight.
//
// DailyRotation owns one thread, started by start(), that waits for the next local
// midnight, rotates the writer and starts over. A failed rotation prints "手动轮切日志失败:
// <cause>" on standard output (or the given console) and the thread waits for the
// following midnight; the writer's next write then opens the file again. When the thread
// cannot be created, start() says so and may be called again later; a midnight passed
// meanwhile is caught up at once. The destructor stops and joins the thread.
//
// RotationKeepingSink is the writer as the logger's output: while the thread is not
// running, a write first tries to start it again, at most once a minute, and a failure
// adds the error line "启动日志轮切线程失败: <cause>" before the entry. Both thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/background_thread.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/thread_start.h"
#include "log/logger.h"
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
  // receives the failure text; by default it goes to standard output. `starter` creates
  // the thread (the real one by default).
  DailyRotation(std::shared_ptr<RotatingWriter> writer, Clock& clock, Console console = {}, ThreadStarter starter = {});
  ~DailyRotation();
  DailyRotation(const DailyRotation&) = delete;
  DailyRotation& operator=(const DailyRotation&) = delete;

  // Starts the thread unless it runs. Error: "start the daily rotation thread: <cause>".
  [[nodiscard]] Status start();
  [[nodiscard]] bool running() const;

  // Makes the thread look at the clock again now (for a clock that jumped, e.g. a fake
  // one in tests). It rotates only when the target has been reached.
  void wake();

  // Rotations attempted so far; the next target is already set when this count goes up.
  [[nodiscard]] uint64_t rotations() const;

 private:
  void run();
  [[nodiscard]] Clock::WallTime target() const;

  const std::shared_ptr<RotatingWriter> writer_;
  Clock& clock_;
  const Console console_;

  mutable Mutex mu_;
  Clock::WallTime target_ GUARDED_BY(mu_);
  uint64_t rotations_ GUARDED_BY(mu_) = 0;
  // Last: its thread uses the members above.
  BackgroundThread thread_;
};

class RotationKeepingSink final : public LogSink {
 public:
  static constexpr std::chrono::minutes kStartRetry{1};

  RotationKeepingSink(std::shared_ptr<RotatingWriter> writer, DailyRotation& rotation, Clock& clock);

  // Starts the rotation thread unless it runs; the error of DailyRotation::start().
  [[nodiscard]] Status startRotation();

  Status write(std::string_view line) override;

 private:
  const std::shared_ptr<RotatingWriter> writer_;
  DailyRotation& rotation_;
  Clock& clock_;
  std::atomic<bool> running_{false};
  Mutex mu_;
  Clock::MonoTime lastTry_ GUARDED_BY(mu_){};
};
