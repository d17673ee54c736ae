// Helpers for the camera tests: files with chosen modification times, a clock that runs
// a hook after each sleep, and a camera configuration for a temporary watch tree.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/config.h"
#include "log/log_test_util.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace cameratest {

using namespace std::chrono_literals;

// Sets the modification time of `path` itself (a link is not followed).
inline void setModified(const std::string& path, Clock::WallTime when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  const timespec times[2] = {{0, UTIME_OMIT}, {secs.count(), (ns - secs).count()}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Writes `content` to `path`, creating parents, and dates it `when`.
inline void putFile(const std::string& path, Clock::WallTime when, std::string_view content = "jpeg") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  logtest::writeFile(path, content);
  setModified(path, when);
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A camera section for a watch tree under `base` and an archive under `data`.
inline CameraConfig cameraConfig(const std::string& base, const std::string& data) {
  CameraConfig c;
  c.CameraHost = "127.0.0.1";
  c.ShotCommand = "shot";
  c.SuccessString = "done";
  c.ReadTimeoutSeconds = 3;
  c.MaxRetry = 3;
  c.WaitForFileSeconds = 5;
  c.WaitForFileTimeout = 30;
  c.WatchDirBase = base;
  c.WatchDirKey = "images";
  c.DataDir = data;
  return c;
}

// A FakeClock that calls `afterSleep` (when set) after each sleep, on the sleeping
// thread, with the monotonic time elapsed since the clock was made.
class HookedClock final : public Clock {
 public:
  WallTime now() const override { return fake.now(); }
  MonoTime monotonic() const override { return fake.monotonic(); }
  void sleepFor(std::chrono::nanoseconds d) override {
    fake.sleepFor(d);
    if (afterSleep) afterSleep(fake.monotonic() - start_);
  }
  [[nodiscard]] std::chrono::nanoseconds elapsed() const { return fake.monotonic() - start_; }

  FakeClock fake;
  std::function<void(std::chrono::nanoseconds elapsed)> afterSleep;

 private:
  MonoTime start_ = fake.monotonic();
};

// The sleeps `n` times `d`, for comparing with FakeClock::sleeps().
inline std::vector<std::chrono::nanoseconds> repeat(std::chrono::nanoseconds d, size_t n) {
  return std::vector<std::chrono::nanoseconds>(n, d);
}

inline std::vector<std::chrono::nanoseconds> concat(
    std::initializer_list<std::vector<std::chrono::nanoseconds>> parts) {
  std::vector<std::chrono::nanoseconds> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace cameratest
