// A mutex that is handed out in the order callers asked for it, with one way to go
// ahead of the queue.
//
// lock() draws a ticket and waits until that ticket is served; unlock() serves the
// next one. Callers that wait at the same time therefore get the lock in arrival
// order: nobody overtakes by winning a race for a plain mutex, so one busy caller
// cannot starve another. lockAhead() draws from a second queue that is served before
// every ordinary ticket (in its own arrival order): the holder is never interrupted,
// but the next turn goes to the earliest caller of lockAhead that waits. It is a
// capability for the thread-safety analysis (members may be GUARDED_BY a FairLock; hold
// it with FairLockHold) and meets BasicLockable. Not recursive: a holder that locks
// again waits forever.
//
// Thread-safe. The holder must unlock before the lock is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/mutex.h"

class CAPABILITY("mutex") FairLock {
 public:
  void lock() ACQUIRE() { take(false); }
  // Waits only for the holder and for earlier callers of lockAhead.
  void lockAhead() ACQUIRE() { take(true); }

  void unlock() RELEASE() {
    {
      MutexLock guard(mu_);
      held_ = false;
    }
    // Every waiter re-checks its ticket; only the next one proceeds.
    turn_.notifyAll();
  }

  // Tells the analysis that the caller holds the lock where it cannot see that (a
  // lambda run by the holder).
  void assertHeld() const ASSERT_CAPABILITY(this) {}

  // Callers waiting for their turn, both queues, not counting the one that holds the lock.
  [[nodiscard]] size_t waiting() const {
    MutexLock guard(mu_);
    return static_cast<size_t>(ordinary_.waiting() + ahead_.waiting());
  }

 private:
  struct Queue {
    uint64_t nextTicket = 0;
    uint64_t served = 0;  // tickets that have had the lock
    [[nodiscard]] uint64_t waiting() const { return nextTicket - served; }
  };

  void take(bool ahead) {
    MutexLock guard(mu_);
    Queue& queue = ahead ? ahead_ : ordinary_;
    const uint64_t ticket = queue.nextTicket++;
    // An ordinary ticket also waits while anyone waits to go ahead.
    while (held_ || queue.served != ticket || (!ahead && ahead_.waiting() != 0)) turn_.wait(mu_);
    held_ = true;
    ++queue.served;
  }

  mutable Mutex mu_;
  CondVar turn_;
  bool held_ GUARDED_BY(mu_) = false;
  Queue ordinary_ GUARDED_BY(mu_);
  Queue ahead_ GUARDED_BY(mu_);
};

// Holds a FairLock for the life of the object, in its ordinary queue or ahead of it.
class SCOPED_CAPABILITY FairLockHold {
 public:
  enum class Place { InOrder, Ahead };
  explicit FairLockHold(FairLock& lock, Place place = Place::InOrder) ACQUIRE(lock) : lock_(lock) {
    if (place == Place::Ahead) {
      lock_.lockAhead();
    } else {
      lock_.lock();
    }
  }
  ~FairLockHold() RELEASE() { lock_.unlock(); }
  FairLockHold(const FairLockHold&) = delete;
  FairLockHold& operator=(const FairLockHold&) = delete;

 private:
  FairLock& lock_;
};
