// A mutex that is handed out in the order callers asked for it.
//
// lock() draws a ticket and waits until that ticket is served; unlock() serves the
// next one. Callers that wait at the same time therefore get the lock in arrival
// order: nobody overtakes by winning a race for a plain mutex, so one busy caller
// cannot starve another. It meets BasicLockable (use std::lock_guard or
// std::unique_lock). Not recursive: a holder that locks again waits forever.
//
// Thread-safe. The holder must unlock before the lock is destroyed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

class FairLock {
 public:
  void lock() {
    std::unique_lock guard(mu_);
    const uint64_t ticket = nextTicket_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }

  void unlock() {
    {
      std::lock_guard guard(mu_);
      ++serving_;
    }
    // Every waiter re-checks its ticket; only the next one proceeds.
    turn_.notify_all();
  }

  // Callers waiting for their turn, not counting the one that holds the lock.
  [[nodiscard]] size_t waiting() const {
    std::lock_guard guard(mu_);
    const uint64_t queued = nextTicket_ - serving_;
    return queued == 0 ? 0 : static_cast<size_t>(queued - 1);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable turn_;
  // Guarded by mu_.
  uint64_t nextTicket_ = 0;
  uint64_t serving_ = 0;
};
