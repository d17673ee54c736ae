// A background timer that closes an idle connection.
//
// A device transport owns one IdleCloser beside its own mutex (the "owner lock") and
// the connection that mutex guards. The transport arms the closer when a connection
// opens, notes activity with each request and disarms it when it closes the connection
// itself. Once `idle` has passed since the last activity, the closer's thread takes the
// owner lock, checks again that no request came in meanwhile, disarms itself and runs
// the close callback while still holding the owner lock, so a close never cuts into a
// request.
//
// Thread-safety: arm(), noteActivity() and disarm() are called with the owner lock held
// (lock order: owner lock, then the closer's own). The thread is started by the first
// arm() and is stopped and joined by the destructor, which must run while the owner
// lock and whatever the callback touches still exist (declare the closer after them).
// Time, the waiting included, comes from `clock`, so a fake clock drives the closer. The
// close callback is called with the owner lock held.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "core/background_thread.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"

namespace net {

class IdleCloser {
 public:
  // `starter` creates the thread (the real one by default).
  IdleCloser(Mutex& ownerLock, std::chrono::nanoseconds idle, std::function<void()> close,
             Clock& clock = Clock::real(), ThreadStarter starter = {});
  ~IdleCloser();
  IdleCloser(const IdleCloser&) = delete;
  IdleCloser& operator=(const IdleCloser&) = delete;

  // Starts the countdown from now; starts the thread on first use. Error: the thread
  // could not be created ("start idle timer: <cause>"); the closer then stays disarmed.
  [[nodiscard]] Status arm();
  // Restarts the countdown of an armed closer without waking its thread.
  void noteActivity();
  // Stops the countdown; nothing is closed until the next arm().
  void disarm();

 private:
  void run();
  // What the thread does next: nothing armed (nullopt), or close once the deadline comes.
  [[nodiscard]] std::optional<Clock::MonoTime> deadline();
  // Under the owner lock: disarms and closes when still due.
  void closeIfDue();

  Mutex& owner_;
  const std::chrono::nanoseconds idle_;
  const std::function<void()> close_;
  Clock& clock_;

  Mutex mu_;
  bool armed_ GUARDED_BY(mu_) = false;
  Clock::MonoTime lastActivity_ GUARDED_BY(mu_){};

  // Started under the owner lock, joined by the destructor. Last: it uses the above.
  BackgroundThread thread_;
};

}  // namespace net
