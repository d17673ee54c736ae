#include "log/daily_rotation.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "core/fs.h"

namespace {

// A failure to write to standard output has nowhere to go.
void writeStdout(std::string_view text) { (void)writeAll(STDOUT_FILENO, text); }

}  // namespace

Clock::WallTime nextLocalMidnight(Clock::WallTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm day{};
  localtime_r(&t, &day);
  // Where a zone moves its clocks at midnight, mktime picks one of the two readings of
  // 00:00 or the first moment after the gap; should that not lie ahead, take the next day.
  for (int ahead = 1; ahead <= 3; ++ahead) {
    std::tm midnight{};
    midnight.tm_year = day.tm_year;
    midnight.tm_mon = day.tm_mon;
    midnight.tm_mday = day.tm_mday + ahead;
    midnight.tm_isdst = -1;
    const std::time_t m = std::mktime(&midnight);
    if (m != static_cast<std::time_t>(-1) && std::chrono::system_clock::from_time_t(m) > now) {
      return std::chrono::system_clock::from_time_t(m);
    }
  }
  return now + std::chrono::hours(24);
}

DailyRotation::DailyRotation(std::shared_ptr<RotatingWriter> writer, Clock& clock, Console console)
    : writer_(std::move(writer)),
      clock_(clock),
      console_(console ? std::move(console) : Console(writeStdout)),
      target_(nextLocalMidnight(clock.now())),
      thread_([this] { run(); }) {}

DailyRotation::~DailyRotation() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notifyAll();
  thread_.join();
}

void DailyRotation::wake() {
  {
    MutexLock lock(mu_);
    woken_ = true;
  }
  cv_.notifyAll();
}

uint64_t DailyRotation::rotations() const {
  MutexLock lock(mu_);
  return rotations_;
}

void DailyRotation::run() {
  for (;;) {
    {
      MutexLock lock(mu_);
      if (stop_) return;
      const auto now = clock_.now();
      if (now < target_) {
        // Woken early by stop or wake(); otherwise the time ran out and the target is
        // looked at again.
        if (!woken_) (void)cv_.waitFor(mu_, target_ - now);
        woken_ = false;
        continue;
      }
    }
    const Status rotated = writer_->rotate();
    if (!rotated) console_(fmt::format("手动轮切日志失败: {}\n", rotated.error().message));
    const auto next = nextLocalMidnight(clock_.now());
    MutexLock lock(mu_);
    target_ = next;
    ++rotations_;
  }
}
