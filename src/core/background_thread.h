// The owner of one background thread.
//
// A component that runs work in the background holds a BackgroundThread and gives it the
// thread's body on start(). The body waits through waitUntil()/wait(), which return when
// the deadline on the clock comes, when wake() is called, or when stop() is asked for;
// they return false once the thread is to end, and the body then returns. stop() and the
// destructor ask, wake the body and join it; nothing is ever detached.
//
// A thread that cannot be created is an error value ("<what>: <cause>", LocalIO), and
// start() may be called again later. The ThreadStarter lets a test make that happen.
// An exception that escapes the body is caught here (thread_fault.h): it is reported
// with the thread's name, the thread waits `faultPause` on the clock (stop() ends that
// wait) and then runs the body again from its start.
// Thread-safe; stop() must not be called from the body itself.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/thread_fault.h"
#include "core/thread_start.h"

class BackgroundThread {
 public:
  // `what` starts the error text of a failed start, e.g. "start the daily rotation thread";
  // `name` names the thread in a fault report (`what` when empty).
  BackgroundThread(Clock& clock, std::string what, ThreadStarter starter = {}, std::string name = {},
                   std::chrono::nanoseconds faultPause = kThreadFaultPause);
  ~BackgroundThread();
  BackgroundThread(const BackgroundThread&) = delete;
  BackgroundThread& operator=(const BackgroundThread&) = delete;

  // Runs `body` on a new thread unless one runs already or a stop() is under way (both
  // start nothing and are not errors).
  [[nodiscard]] Status start(std::function<void()> body) EXCLUDES(mu_);
  [[nodiscard]] bool running() const EXCLUDES(mu_);
  // Asks the body to end, wakes it and joins it; start() may run a new one afterwards.
  void stop() EXCLUDES(mu_);
  // Ends the body's current or next wait early (it returns true).
  void wake() EXCLUDES(mu_);
  // Whether stop() has been asked for; for a body between waits.
  [[nodiscard]] bool stopping() const EXCLUDES(mu_);

  // For the body: waits until `deadline` on the clock, wake() or stop(). False when the
  // thread is to end, true otherwise (the caller then looks at its state and the time).
  [[nodiscard]] bool waitUntil(Clock::MonoTime deadline) EXCLUDES(mu_);
  [[nodiscard]] bool waitUntil(Clock::WallTime deadline) EXCLUDES(mu_);
  // Waits for wake() or stop() only.
  [[nodiscard]] bool wait() EXCLUDES(mu_);

 private:
  [[nodiscard]] bool undisturbed() const REQUIRES(mu_);
  [[nodiscard]] bool endWait() REQUIRES(mu_);
  // Runs `body` until it returns normally or a pause after a fault is cut by stop().
  void runGuarded(const std::function<void()>& body);

  Clock& clock_;
  const std::string what_;
  const ThreadStarter starter_;
  const std::string name_;
  const std::chrono::nanoseconds faultPause_;

  mutable Mutex mu_;
  Wakeup wakeup_{clock_};
  bool stop_ GUARDED_BY(mu_) = false;
  bool woken_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};
