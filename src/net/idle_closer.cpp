#include "net/idle_closer.h"

#include <utility>

namespace net {

IdleCloser::IdleCloser(Mutex& ownerLock, std::chrono::nanoseconds idle, std::function<void()> close, Clock& clock,
                       ThreadStarter starter)
    : owner_(ownerLock),
      idle_(idle),
      close_(std::move(close)),
      clock_(clock),
      thread_(clock, "start idle timer", std::move(starter), "idle timer") {}

IdleCloser::~IdleCloser() { thread_.stop(); }

Status IdleCloser::arm() {
  if (!thread_.running()) {
    if (Status started = thread_.start([this] { run(); }); !started) return started;
  }
  bool wasArmed = false;
  {
    MutexLock lock(mu_);
    lastActivity_ = clock_.monotonic();
    wasArmed = std::exchange(armed_, true);
  }
  if (!wasArmed) thread_.wake();
  return {};
}

// An armed thread is not woken: when it comes due it sees the newer activity and waits
// again, which spares every request a thread wake-up.
void IdleCloser::noteActivity() {
  MutexLock lock(mu_);
  lastActivity_ = clock_.monotonic();
}

void IdleCloser::disarm() {
  MutexLock lock(mu_);
  armed_ = false;
}

std::optional<Clock::MonoTime> IdleCloser::deadline() {
  MutexLock lock(mu_);
  if (!armed_) return std::nullopt;
  return lastActivity_ + idle_;
}

void IdleCloser::run() {
  while (!thread_.stopping()) {
    const std::optional<Clock::MonoTime> due = deadline();
    if (!due) {
      if (!thread_.wait()) return;
    } else if (clock_.monotonic() < *due) {
      if (!thread_.waitUntil(*due)) return;
    } else {
      closeIfDue();
    }
  }
}

void IdleCloser::closeIfDue() {
  // Take the owner lock (a request in progress holds it) and look again, since a request
  // may have started while we waited for it.
  MutexLock ownerLock(owner_);
  if (thread_.stopping()) return;
  bool due = false;
  {
    MutexLock lock(mu_);
    due = armed_ && clock_.monotonic() - lastActivity_ >= idle_;
    if (due) armed_ = false;
  }
  if (due) close_();
}

}  // namespace net
