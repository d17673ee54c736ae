#include "core/background_thread.h"

#include <utility>

BackgroundThread::BackgroundThread(Clock& clock, std::string what, ThreadStarter starter, std::string name,
                                   std::chrono::nanoseconds faultPause)
    : clock_(clock),
      what_(std::move(what)),
      starter_(std::move(starter)),
      name_(name.empty() ? what_ : std::move(name)),
      faultPause_(faultPause) {}

BackgroundThread::~BackgroundThread() { stop(); }

Status BackgroundThread::start(std::function<void()> body) {
  MutexLock lock(mu_);
  if (thread_.joinable() || stop_) return {};
  auto thread = startThread(
      starter_, [this, body = std::move(body)] { runGuarded(body); }, what_);
  if (!thread) return std::unexpected(thread.error());
  woken_ = false;
  thread_ = std::move(*thread);
  return {};
}

bool BackgroundThread::running() const {
  MutexLock lock(mu_);
  return thread_.joinable();
}

void BackgroundThread::stop() {
  std::thread thread;
  {
    MutexLock lock(mu_);
    stop_ = true;
    thread = std::move(thread_);
  }
  wakeup_.notify();
  if (thread.joinable()) thread.join();
  MutexLock lock(mu_);
  stop_ = false;
}

void BackgroundThread::wake() {
  {
    MutexLock lock(mu_);
    woken_ = true;
  }
  wakeup_.notify();
}

bool BackgroundThread::stopping() const {
  MutexLock lock(mu_);
  return stop_;
}

// A wait returns at once when stop or wake was asked for since the last one. A spurious
// return of the clock's wait makes the body look at its state once more, which it does
// after every wait anyway.
bool BackgroundThread::undisturbed() const { return !stop_ && !woken_; }

bool BackgroundThread::endWait() {
  woken_ = false;
  return !stop_;
}

bool BackgroundThread::waitUntil(Clock::MonoTime deadline) {
  MutexLock lock(mu_);
  if (undisturbed()) (void)wakeup_.waitUntil(mu_, deadline);
  return endWait();
}

bool BackgroundThread::waitUntil(Clock::WallTime deadline) {
  MutexLock lock(mu_);
  if (undisturbed()) (void)wakeup_.waitUntil(mu_, deadline);
  return endWait();
}

bool BackgroundThread::wait() {
  MutexLock lock(mu_);
  if (undisturbed()) wakeup_.wait(mu_);
  return endWait();
}

void BackgroundThread::runGuarded(const std::function<void()>& body) {
  for (;;) {
    const std::optional<std::string> fault = catchThreadFault(body);
    if (!fault) return;
    reportThreadFault(name_, *fault);
    // The whole pause, on the clock: a wake() meant for the body does not shorten it.
    const Clock::MonoTime until = clock_.monotonic() + faultPause_;
    while (clock_.monotonic() < until) {
      if (!waitUntil(until)) return;
    }
  }
}
