// Injectable time source.
//
// Every component that reads the time or sleeps does so through a Clock, so tests can
// replace it with a fake that advances on sleep (tests/support/fake_clock.h). Wall time
// is for what people read (log times, file names, midnight); deadlines and intervals use
// the monotonic clock. Implementations are thread-safe.
#pragma once

#include <chrono>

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

  // The process-wide real clock.
  static Clock& real();
};
