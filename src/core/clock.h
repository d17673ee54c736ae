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
  virtual MonoTime monotonic() const = 0;
  virtual void sleepFor(std::chrono::nanoseconds duration) = 0;

  // The process-wide real clock.
  static Clock& real();
};
