// A mutex that is handed out in the order callers asked for it.
//
// lock() draws a ticket and waits until that ticket is served; unlock() serves the
// next one. Callers that wait at the same time therefore get the lock in arrival
// order: nobody overtakes by winning a race for a plain mutex, so one busy caller
// cannot starve another. It is a capability for the thread-safety analysis (members
// may be GUARDED_BY a FairLock; hold it with FairLockHold) and meets BasicLockable.
// Not recursive: a holder that locks again waits forever.
//
// Thread-safe. The holder must unlock before the lock is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/mutex.h"

class CAPABILITY("mutex") FairLock {
 public:
  void lock() ACQUIRE() {
    MutexLock guard(mu_);
    const uint64_t ticket = nextTicket_++;
    while (serving_ != ticket) turn_.wait(mu_);
  }

  void unlock() RELEASE() {
    {
      MutexLock guard(mu_);
      ++serving_;
    }
    // Every waiter re-checks its ticket; only the next one proceeds.
    turn_.notifyAll();
  }

  // Tells the analysis that the caller holds the lock where it cannot see that (a
  // lambda run by the holder).
  void assertHeld() const ASSERT_CAPABILITY(this) {}

  // Callers waiting for their turn, not counting the one that holds the lock.
  [[nodiscard]] size_t waiting() const {
    MutexLock guard(mu_);
    const uint64_t queued = nextTicket_ - serving_;
    return queued == 0 ? 0 : static_cast<size_t>(queued - 1);
  }

 private:
  mutable Mutex mu_;
  CondVar turn_;
  uint64_t nextTicket_ GUARDED_BY(mu_) = 0;
  uint64_t serving_ GUARDED_BY(mu_) = 0;
};

// Holds a FairLock for the life of the object.
class SCOPED_CAPABILITY FairLockHold {
 public:
  explicit FairLockHold(FairLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~FairLockHold() RELEASE() { lock_.unlock(); }
  FairLockHold(const FairLockHold&) = delete;
  FairLockHold& operator=(const FairLockHold&) = delete;

 private:
  FairLock& lock_;
};
