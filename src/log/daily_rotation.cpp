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

DailyRotation::DailyRotation(std::shared_ptr<RotatingWriter> writer, Clock& clock, Console console,
                             ThreadStarter starter)
    : writer_(std::move(writer)),
      clock_(clock),
      console_(console ? std::move(console) : Console(writeStdout)),
      target_(nextLocalMidnight(clock.now())),
      thread_(clock, "start the daily rotation thread", std::move(starter), "daily rotation") {}

DailyRotation::~DailyRotation() { thread_.stop(); }

Status DailyRotation::start() {
  return thread_.start([this] { run(); });
}

bool DailyRotation::running() const { return thread_.running(); }

void DailyRotation::wake() { thread_.wake(); }

uint64_t DailyRotation::rotations() const {
  MutexLock lock(mu_);
  return rotations_;
}

Clock::WallTime DailyRotation::target() const {
  MutexLock lock(mu_);
  return target_;
}

void DailyRotation::run() {
  while (!thread_.stopping()) {
    // Until the target on the wall clock; woken early by stop or wake(), the target is
    // looked at again.
    if (const Clock::WallTime due = target(); clock_.now() < due) {
      if (!thread_.waitUntil(due)) return;
      continue;
    }
    const Status rotated = writer_->rotate();
    if (!rotated) console_(fmt::format("手动轮切日志失败: {}\n", rotated.error().message));
    const auto next = nextLocalMidnight(clock_.now());
    MutexLock lock(mu_);
    target_ = next;
    ++rotations_;
  }
}

RotationKeepingSink::RotationKeepingSink(std::shared_ptr<RotatingWriter> writer, DailyRotation& rotation, Clock& clock)
    : writer_(std::move(writer)), rotation_(rotation), clock_(clock) {}

Status RotationKeepingSink::startRotation() {
  MutexLock lock(mu_);
  lastTry_ = clock_.monotonic();
  Status started = rotation_.start();
  if (started) running_.store(true, std::memory_order_release);
  return started;
}

Status RotationKeepingSink::write(std::string_view line) {
  if (!running_.load(std::memory_order_acquire)) {
    std::string failure;
    {
      MutexLock lock(mu_);
      const auto now = clock_.monotonic();
      if (!running_.load(std::memory_order_relaxed) && now - lastTry_ >= kStartRetry) {
        lastTry_ = now;
        if (Status started = rotation_.start(); started) {
          running_.store(true, std::memory_order_release);
        } else {
          appendLogLine(failure, LogLevel::Error, fmt::format("启动日志轮切线程失败: {}", started.error().message),
                        clock_.now());
        }
      }
    }
    // The logger is busy with the entry being written, so the failure goes to the file
    // here, as an error line of its own.
    if (!failure.empty()) (void)writer_->write(failure);
  }
  return writer_->write(line);
}
