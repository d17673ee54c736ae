/*
 * Checks when the next local day begins, then runs the daily log rotation on its real thread
 * against a fake clock and files in a temporary directory. A test moves the clock, calls wake() so
 * that the thread looks at the new time, and waits for rotations() to rise before it reads files
 * or console text. Thread creation goes through a replaceable starter, which lets the later tests
 * make it fail. They then follow both ways back: calling start() again, and writing through the
 * sink that retries by itself.
 */
#include "log/daily_rotation.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log_test_util.h"
#include "support/fake_clock.h"

namespace {

using logtest::localTime;
using logtest::readFile;
using logtest::utcTime;
using logtest::waitUntil;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Inputs and results are UTC instants, while the day boundary is that of the row's zone. Adding 24
// hours would be wrong around clock changes: Berlin's 29 March starts at 23:00 UTC on the 28th and
// ends at 22:00 UTC, 23 hours later.
TEST(NextLocalMidnight, IsTheStartOfTheNextCalendarDay) {
  struct Case {
    const char* zone;
    const char* what;
    Clock::WallTime now, expected;
  };
  // The last argument of utcTime is milliseconds. The row that starts exactly at midnight expects
  // the following one: the result lies strictly after `now`, otherwise a rotation done at midnight
  // would be due again at once.
  const std::vector<Case> cases = {
      // UTC+8 all year.
      {"Asia/Shanghai", "10:00 waits 14 hours", utcTime(2026, 12, 16, 2, 0, 0), utcTime(2026, 12, 16, 16, 0, 0)},
      {"Asia/Shanghai", "23:30 waits 30 minutes", utcTime(2026, 12, 16, 15, 30, 0), utcTime(2026, 12, 16, 16, 0, 0)},
      {"Asia/Shanghai", "23:59:59.999 waits 1 ms", utcTime(2026, 12, 16, 15, 59, 59, 999),
       utcTime(2026, 12, 16, 16, 0, 0)},
      {"Asia/Shanghai", "right at midnight waits a day", utcTime(2026, 12, 16, 16, 0, 0),
       utcTime(2026, 12, 17, 16, 0, 0)},
      // Berlin springs forward on 2026-03-29 (a 23-hour day) and falls back on 2026-10-25 (25 hours).
      {"Europe/Berlin", "23:30 before the short day", utcTime(2026, 3, 28, 22, 30, 0), utcTime(2026, 3, 28, 23, 0, 0)},
      {"Europe/Berlin", "the short day lasts 23 hours", utcTime(2026, 3, 28, 23, 0, 0, 500),
       utcTime(2026, 3, 29, 22, 0, 0)},
      {"Europe/Berlin", "10:00 on the short day", utcTime(2026, 3, 29, 8, 0, 0), utcTime(2026, 3, 29, 22, 0, 0)},
      {"Europe/Berlin", "23:30 before the long day", utcTime(2026, 10, 24, 21, 30, 0), utcTime(2026, 10, 24, 22, 0, 0)},
      {"Europe/Berlin", "the long day lasts 25 hours", utcTime(2026, 10, 24, 22, 0, 0, 50),
       utcTime(2026, 10, 25, 23, 0, 0)},
      // New York springs forward on 2026-03-08 and falls back on 2026-11-01.
      {"America/New_York", "23:30 before the short day", utcTime(2026, 3, 8, 4, 30, 0), utcTime(2026, 3, 8, 5, 0, 0)},
      {"America/New_York", "10:00 on the short day", utcTime(2026, 3, 8, 14, 0, 0), utcTime(2026, 3, 9, 4, 0, 0)},
      {"America/New_York", "just after midnight of the long day", utcTime(2026, 11, 1, 4, 0, 1),
       utcTime(2026, 11, 2, 5, 0, 0)},
      // Beirut moves its clocks at midnight: 2026-03-29 begins at 01:00.
      {"Asia/Beirut", "a day without 00:00 begins at 01:00", utcTime(2026, 3, 28, 21, 30, 0),
       utcTime(2026, 3, 28, 22, 0, 0)},
  };
  for (const auto& c : cases) {
    logtest::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(nextLocalMidnight(c.now), c.expected) << c.zone << ": " << c.what;
  }
}

// Collects what the rotation thread prints.
class Console {
 public:
  // The returned function keeps a pointer to this object, so the Console must outlive the rotation
  // that uses it. The text is copied, since a string_view need not stay valid after the call.
  DailyRotation::Console sink() {
    return [this](std::string_view text) {
      std::lock_guard lock(mu_);
      texts_.emplace_back(text);
    };
  }
  // Returns a copy made under the lock, so a test can compare it while the rotation thread goes on
  // printing.
  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

// Members are built in the order they are declared, and `zone` has to come before `clock`: the
// start time is 10:00 in Shanghai, 14 hours before midnight. A test's own rotation is destroyed
// before these members, which it still uses.
class DailyRotationTest : public ::testing::Test {
 protected:
  logtest::ScopedTimeZone zone{"Asia/Shanghai"};
  TempDir dir;
  FakeClock clock{localTime(2026, 12, 16, 10, 0, 0)};
  Console console;
};

TEST_F(DailyRotationTest, RotatesAtEveryLocalMidnight) {
  // Without compression the rotated file stays plain text under a .log name, so the test can read
  // it directly.
  auto writer =
      std::make_shared<RotatingWriter>(RotatingWriterOptions{.directory = dir.path(), .compress = false}, clock);
  ASSERT_TRUE(writer->write("day one\n").has_value());
  DailyRotation rotation(writer, clock, console.sink());
  ASSERT_TRUE(rotation.start().has_value());

  // The first wake comes at 23:59 and must not rotate. The minute after it reaches midnight, and
  // the backup's name carries that time, 00-00-00.
  clock.advance(hours(13) + minutes(59));
  rotation.wake();
  clock.advance(minutes(1));
  rotation.wake();
  // The rotation happens on another thread, so the files may be read only after the count has
  // risen.
  ASSERT_TRUE(waitUntil([&] { return rotation.rotations() == 1; }));
  EXPECT_EQ(readFile(dir / "main-2026-12-17T00-00-00.000.log"), "day one\n");

  ASSERT_TRUE(writer->write("day two\n").has_value());
  clock.advance(hours(24));
  rotation.wake();
  ASSERT_TRUE(waitUntil([&] { return rotation.rotations() == 2; }));
  EXPECT_EQ(readFile(dir / "main-2026-12-18T00-00-00.000.log"), "day two\n");
  EXPECT_EQ(readFile(dir / "main.log"), "");
  EXPECT_TRUE(console.texts().empty());
  ASSERT_TRUE(writer->waitRetentionIdle(seconds(30)));
}

TEST_F(DailyRotationTest, FailureIsPrintedAndTheFollowingMidnightTriesAgain) {
  // A plain file stands where a parent directory is needed, so mkdir fails with "Not a directory"
  // on every try until the file is removed.
  const std::string blocker = dir / "blocker";
  logtest::writeFile(blocker, "");
  auto writer = std::make_shared<RotatingWriter>(RotatingWriterOptions{.directory = blocker + "/logs"}, clock);
  DailyRotation rotation(writer, clock, console.sink());
  ASSERT_TRUE(rotation.start().has_value());

  clock.advance(hours(14));
  rotation.wake();
  // The count rises for a failed rotation too. Its message has to be printed before that, because
  // the next check reads the console without waiting.
  ASSERT_TRUE(waitUntil([&] { return rotation.rotations() == 1; }));
  EXPECT_EQ(console.texts(),
            std::vector<std::string>{"手动轮切日志失败: can't make directories for new logfile: mkdir " + blocker +
                                     ": Not a directory\n"});

  std::filesystem::remove(blocker);
  clock.advance(hours(24));
  rotation.wake();
  ASSERT_TRUE(waitUntil([&] { return rotation.rotations() == 2; }));
  // Still the one message from the first midnight: the second attempt succeeded and printed
  // nothing.
  EXPECT_EQ(console.texts().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(blocker + "/logs/main.log"));
  ASSERT_TRUE(writer->waitRetentionIdle(seconds(30)));
}

// A thread starter that fails while `failing` is set, as when the process is out of
// threads, and counts its calls.
class FlakyStarter {
 public:
  ThreadStarter starter() {
    return [this](std::function<void()> body) {
      // Counted before the throw, so `calls` includes failed tries.
      ++calls;
      if (failing) throw std::system_error(EAGAIN, std::generic_category());
      return std::thread(std::move(body));
    };
  }
  std::atomic<bool> failing{true};
  std::atomic<int> calls{0};
};

TEST_F(DailyRotationTest, ThreadThatCannotStartIsAnErrorAndAMissedMidnightIsCaughtUpLater) {
  auto writer =
      std::make_shared<RotatingWriter>(RotatingWriterOptions{.directory = dir.path(), .compress = false}, clock);
  ASSERT_TRUE(writer->write("day one\n").has_value());
  // Declared before the rotation so that it is destroyed after it; the starter function points
  // into this object.
  FlakyStarter flaky;
  DailyRotation rotation(writer, clock, console.sink(), flaky.starter());

  const Status first = rotation.start();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message, "start the daily rotation thread: Resource temporarily unavailable");
  EXPECT_TRUE(first.error().is(ErrorKind::LocalIO));
  EXPECT_FALSE(rotation.running());

  clock.advance(hours(15));  // midnight passes without a thread
  flaky.failing = false;
  ASSERT_TRUE(rotation.start().has_value());
  EXPECT_TRUE(rotation.running());
  // No wake is needed. The clock reads 01:00 on the 17th, the new thread finds midnight already
  // past and rotates at once, so the backup is named 01-00-00.
  ASSERT_TRUE(waitUntil([&] { return rotation.rotations() == 1; }));
  EXPECT_EQ(readFile(dir / "main-2026-12-17T01-00-00.000.log"), "day one\n");
  ASSERT_TRUE(rotation.start().has_value());  // running: nothing more is started
  // One failed try and one success; the third start() returned without calling the starter.
  EXPECT_EQ(flaky.calls, 2);
  EXPECT_TRUE(console.texts().empty());
  ASSERT_TRUE(writer->waitRetentionIdle(seconds(30)));
}

// The logger's output logs the failure as an error line and retries once a minute.
TEST_F(DailyRotationTest, OutputRetriesTheThreadOnLaterWritesAtMostOnceAMinute) {
  auto writer =
      std::make_shared<RotatingWriter>(RotatingWriterOptions{.directory = dir.path(), .compress = false}, clock);
  FlakyStarter flaky;
  DailyRotation rotation(writer, clock, console.sink(), flaky.starter());
  RotationKeepingSink output(writer, rotation, clock);
  ASSERT_FALSE(output.startRotation().has_value());

  ASSERT_TRUE(output.write("a\n").has_value());  // within the minute: no new try
  // A full interval since the failure at 10:00:00 is enough, so the write at 10:01:00 makes the
  // second call. Its error line lands ahead of "b", and the write itself still succeeds.
  clock.advance(RotationKeepingSink::kStartRetry);
  ASSERT_TRUE(output.write("b\n").has_value());  // tries, fails, logs it
  clock.advance(seconds(59));
  ASSERT_TRUE(output.write("c\n").has_value());
  EXPECT_EQ(flaky.calls, 2);
  EXPECT_EQ(readFile(dir / "main.log"),
            "a\n"
            "{\"level\":\"error\",\"msg\":\"启动日志轮切线程失败: start the daily rotation thread: Resource "
            "temporarily unavailable\",\"time\":\"2026-12-16 10:01:00\"}\n"
            "b\nc\n");

  flaky.failing = false;
  // Now 10:02:00, one minute after the last failed try rather than after the last write. The third
  // call succeeds and adds no line to the log.
  clock.advance(seconds(1));
  ASSERT_TRUE(output.write("d\n").has_value());
  EXPECT_TRUE(rotation.running());
  clock.advance(hours(1));
  ASSERT_TRUE(output.write("e\n").has_value());
  // The write an hour later makes no call, as the thread is already running.
  EXPECT_EQ(flaky.calls, 3);
  EXPECT_TRUE(readFile(dir / "main.log")
                  .ends_with("temporarily unavailable\",\"time\":\"2026-12-16 10:01:00\"}\nb\nc\nd\ne\n"));
  ASSERT_TRUE(writer->waitRetentionIdle(seconds(30)));
}

}  // namespace
