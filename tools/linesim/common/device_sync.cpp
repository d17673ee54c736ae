#include "linesim/common/device_sync.h"

#include <algorithm>

namespace linesim {

using Mono = std::chrono::steady_clock;

void DeviceSync::notify() const {
  // A waiter counts itself under mu before it looks at the state, so a change made under
  // mu before this load is either seen by the waiter or followed by this wake-up.
  if (waiters_.load() > 0) changed_.notifyAll();
}

void DeviceSync::requestStop() {
  {
    MutexLock lock(mu);
    stopping_.store(true);
  }
  changed_.notifyAll();
}

bool DeviceSync::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound) const {
  const auto deadline = Mono::now() + bound;
  for (;;) {
    if (pred()) return true;
    const auto now = Mono::now();
    if (now >= deadline) return pred();
    MutexLock lock(mu);
    waitUntil(std::min(deadline, now + std::chrono::milliseconds(10)));
  }
}

bool DeviceSync::pause(std::chrono::milliseconds d) const {
  const auto until = Mono::now() + d;
  MutexLock lock(mu);
  while (!stopping() && Mono::now() < until) waitUntil(until);
  return !stopping();
}

void DeviceSync::wait() const {
  ++waiters_;
  changed_.wait(mu);
  --waiters_;
}

void DeviceSync::waitUntil(Mono::time_point deadline) const {
  ++waiters_;
  changed_.waitUntil(mu, deadline);
  --waiters_;
}

}  // namespace linesim
