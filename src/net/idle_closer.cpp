#include "net/idle_closer.h"

#include <system_error>
#include <utility>

namespace net {

IdleCloser::IdleCloser(Mutex& ownerLock, std::chrono::nanoseconds idle, std::function<void()> close, Clock& clock)
    : owner_(ownerLock), idle_(idle), close_(std::move(close)), clock_(clock) {}

IdleCloser::~IdleCloser() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notifyAll();
  if (thread_.joinable()) thread_.join();
}

Status IdleCloser::arm() {
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return fail(ErrorKind::LocalIO, std::string("start idle timer: ") + e.what());
    }
  }
  bool wasArmed = false;
  {
    MutexLock lock(mu_);
    lastActivity_ = clock_.monotonic();
    wasArmed = std::exchange(armed_, true);
  }
  if (!wasArmed) cv_.notifyAll();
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

void IdleCloser::run() {
  for (;;) {
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      if (!armed_) {
        cv_.wait(mu_);
        continue;
      }
      const auto left = lastActivity_ + idle_ - clock_.monotonic();
      if (left > std::chrono::nanoseconds::zero()) {
        cv_.waitFor(mu_, left);
        continue;
      }
    }
    // Due: take the owner lock (a request in progress holds it) and look again, since a
    // request may have started while we waited for it.
    MutexLock ownerLock(owner_);
    bool due = false;
    {
      MutexLock lock(mu_);
      due = armed_ && !stopping_ && clock_.monotonic() - lastActivity_ >= idle_;
      if (due) armed_ = false;
    }
    if (due) close_();
  }
}

}  // namespace net
