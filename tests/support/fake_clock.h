// A Clock for tests: time stands still until someone sleeps or advance() is called.
// sleepFor() returns at once after moving both clocks forward, and records the
// duration so tests can assert the pauses a component took.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "core/clock.h"

class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime{} + std::chrono::hours(24 * 365 * 56)) : wall_(start) {}

  WallTime now() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  MonoTime monotonic() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  void sleepFor(std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += d;
  }

  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += d;
  }
  void setWall(WallTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  void clearSleeps() {
    std::lock_guard lock(mu_);
    sleeps_.clear();
  }

 private:
  mutable std::mutex mu_;
  WallTime wall_;
  MonoTime mono_{};
  std::vector<std::chrono::nanoseconds> sleeps_;
};
