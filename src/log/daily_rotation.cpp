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
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void DailyRotation::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

uint64_t DailyRotation::rotations() const {
  std::lock_guard lock(mu_);
  return rotations_;
}

void DailyRotation::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    const auto now = clock_.now();
    if (now < target_) {
      cv_.wait_for(lock, target_ - now, [&] { return stop_ || woken_; });
      woken_ = false;
      continue;
    }
    lock.unlock();
    const Status rotated = writer_->rotate();
    if (!rotated) console_(fmt::format("手动轮切日志失败: {}\n", rotated.error().message));
    const auto next = nextLocalMidnight(clock_.now());
    lock.lock();
    target_ = next;
    ++rotations_;
  }
}
