// A Clock for tests: time stands still until someone sleeps or advance() is called.
// sleepFor() returns at once after moving both clocks forward, and records the
// duration so tests can assert the pauses a component took.
//
// Waits (Clock::waitUntil, Wakeup) run on the fake time: a waiting thread stays blocked
// until a test moves the time to its deadline or the Wakeup is notified. awaitBlocked()
// lets a test wait until the workers are blocked before it moves the time, so what a
// worker sees does not depend on how threads are scheduled.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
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
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      wall_ += std::chrono::duration_cast<WallTime::duration>(d);
      mono_ += d;
    }
    changed_.notify_all();
  }

  bool waitUntil(Mutex& mu, Wakeup& wakeup, MonoTime deadline) override {
    return fakeWait(mu, wakeup, [this, deadline] { return mono_ >= deadline; });
  }
  bool waitUntil(Mutex& mu, Wakeup& wakeup, WallTime deadline) override {
    return fakeWait(mu, wakeup, [this, deadline] { return wall_ >= deadline; });
  }
  void wait(Mutex& mu, Wakeup& wakeup) override {
    (void)fakeWait(mu, wakeup, [] { return false; });
  }
  void notify(Wakeup& wakeup) override {
    {
      std::lock_guard lock(mu_);
      notifyPending(wakeup) = true;
    }
    changed_.notify_all();
  }

  void advance(std::chrono::nanoseconds d) {
    {
      std::lock_guard lock(mu_);
      wall_ += std::chrono::duration_cast<WallTime::duration>(d);
      mono_ += d;
    }
    changed_.notify_all();
  }
  void setWall(WallTime t) {
    {
      std::lock_guard lock(mu_);
      wall_ = t;
    }
    changed_.notify_all();
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  void clearSleeps() {
    std::lock_guard lock(mu_);
    sleeps_.clear();
  }

  // Blocks until at least `count` threads wait on this clock with nothing to wake them:
  // their deadline lies ahead (or they have none) and no notification is pending.
  void awaitBlocked(size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return blockedLocked() >= count; });
  }
  // How many threads wait as awaitBlocked() counts them, now.
  size_t blocked() const {
    std::lock_guard lock(mu_);
    return blockedLocked();
  }

 private:
  struct Waiter {
    std::function<bool()> reached;  // called under mu_
    Wakeup* wakeup;
  };

  size_t blockedLocked() const {
    return static_cast<size_t>(std::count_if(waiters_.begin(), waiters_.end(), [](const Waiter* w) {
      return !w->reached() && !notifyPending(*w->wakeup);
    }));
  }

  // The caller holds `held`; it is released while blocked (this clock's own lock comes
  // after it, so it is never taken back while mu_ is held).
  bool fakeWait(Mutex& held, Wakeup& wakeup, std::function<bool()> reached) {
    std::unique_lock lock(mu_);
    if (std::exchange(notifyPending(wakeup), false)) return true;
    if (reached()) return false;
    Waiter me{std::move(reached), &wakeup};
    waiters_.push_back(&me);
    held.unlock();
    changed_.notify_all();
    changed_.wait(lock, [&] { return notifyPending(wakeup) || me.reached(); });
    const bool notified = std::exchange(notifyPending(wakeup), false);
    const bool timedOut = me.reached();
    std::erase(waiters_, &me);
    lock.unlock();
    changed_.notify_all();
    held.lock();
    return notified || !timedOut;
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  WallTime wall_;
  MonoTime mono_{};
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::vector<Waiter*> waiters_;
};
