// The background-thread owner and the waits on a clock's time, on the fake clock (a
// wait ends when the test moves the time) and once on the real one.
#include "core/background_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/thread_fault.h"
#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;

// What a body saw: each wait's result and the time it returned at.
struct Seen {
  std::mutex mu;
  std::vector<bool> results;
  std::vector<Clock::MonoTime> times;
  void note(bool result, Clock::MonoTime at) {
    std::lock_guard lock(mu);
    results.push_back(result);
    times.push_back(at);
  }
  std::vector<bool> resultsNow() {
    std::lock_guard lock(mu);
    return results;
  }
};

TEST(BackgroundThread, AWaitEndsWhenTheClockReachesItsDeadline) {
  FakeClock clock;
  BackgroundThread thread(clock, "start the test thread");
  Seen seen;
  const Clock::MonoTime start = clock.monotonic();
  ASSERT_TRUE(thread.start([&] {
    for (;;) {
      const bool result = thread.waitUntil(start + 10s);
      seen.note(result, clock.monotonic());
      if (!result) return;
      if (clock.monotonic() >= start + 10s) break;
    }
    while (thread.wait()) {  // until stopped
    }
  }));
  EXPECT_TRUE(thread.running());
  clock.awaitBlocked(1);
  clock.advance(9s);
  clock.awaitBlocked(1);  // not yet due: it waits on
  EXPECT_TRUE(seen.resultsNow().empty());
  clock.advance(1s);
  clock.awaitBlocked(1);  // now in its wait without a deadline
  thread.stop();
  EXPECT_FALSE(thread.running());
  ASSERT_EQ(seen.results.size(), 1u);
  EXPECT_TRUE(seen.results[0]);
  EXPECT_EQ(seen.times[0], start + 10s);
}

TEST(BackgroundThread, StopEndsAWaitThatIsFarFromItsDeadline) {
  FakeClock clock;
  BackgroundThread thread(clock, "start the test thread");
  Seen seen;
  ASSERT_TRUE(thread.start([&] { seen.note(thread.waitUntil(clock.monotonic() + 24h), clock.monotonic()); }));
  clock.awaitBlocked(1);
  EXPECT_FALSE(thread.stopping());
  thread.stop();
  EXPECT_EQ(seen.results, std::vector<bool>{false});
  EXPECT_FALSE(thread.stopping());  // stopped, so start() may run a new one
}

TEST(BackgroundThread, WakeEndsTheCurrentOrTheNextWaitEarly) {
  FakeClock clock;
  BackgroundThread thread(clock, "start the test thread");
  Seen seen;
  std::atomic<bool> second{false};
  ASSERT_TRUE(thread.start([&] {
    seen.note(thread.waitUntil(clock.now() + 1h), clock.monotonic());
    while (!second) std::this_thread::yield();
    seen.note(thread.waitUntil(clock.now() + 1h), clock.monotonic());
    while (thread.wait()) {
    }
  }));
  clock.awaitBlocked(1);
  thread.wake();  // ends the wall-time wait in progress
  while (seen.resultsNow().size() < 1) std::this_thread::yield();
  thread.wake();  // before the next wait: that one returns at once
  second = true;
  clock.awaitBlocked(1);
  thread.stop();
  EXPECT_EQ(seen.results, (std::vector<bool>{true, true}));
  EXPECT_EQ(seen.times[1], seen.times[0]);  // no time had to pass
}

TEST(BackgroundThread, AThreadThatCannotStartIsAnErrorAndCanBeStartedLater) {
  FakeClock clock;
  std::atomic<bool> failing{true};
  BackgroundThread thread(clock, "start the test thread", [&](std::function<void()> body) {
    if (failing) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(body));
  });
  std::atomic<int> runs{0};
  const Status first = thread.start([&] { ++runs; });
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message, "start the test thread: Resource temporarily unavailable");
  EXPECT_TRUE(first.error().is(ErrorKind::LocalIO));
  EXPECT_FALSE(thread.running());

  failing = false;
  ASSERT_TRUE(thread.start([&] {
                ++runs;
                while (thread.wait()) {
                }
              }).has_value());
  EXPECT_TRUE(thread.running());
  ASSERT_TRUE(thread.start([&] { ++runs; }).has_value());  // running: nothing more starts
  thread.stop();
  EXPECT_EQ(runs, 1);
}

TEST(BackgroundThread, TheDestructorStopsAndJoinsAThreadWaitingInRealTime) {
  std::atomic<bool> ended{false};
  {
    BackgroundThread thread(Clock::real(), "start the test thread");
    ASSERT_TRUE(thread.start([&] {
      while (thread.waitUntil(Clock::real().now() + 24h)) {
      }
      ended = true;
    }));
  }
  EXPECT_TRUE(ended);
}

TEST(FakeClockWait, ANotifyBeforeTheWaitIsNotLost) {
  FakeClock clock;
  Mutex mu;
  Wakeup wakeup(clock);
  wakeup.notify();
  MutexLock lock(mu);
  EXPECT_TRUE(wakeup.waitUntil(mu, clock.monotonic() + 1h));
  EXPECT_FALSE(wakeup.waitUntil(mu, clock.monotonic()));  // due already: returns at once
}

// A body that throws is reported once with the thread's name, waits its pause on the
// clock and then runs again from the start.
TEST(BackgroundThread, ABodyThatThrowsIsReportedAndRunsAgainAfterItsPause) {
  FakeClock clock;
  std::mutex mu;
  std::vector<std::string> reports;
  setThreadFaultReport([&](std::string_view thread, std::string_view what) {
    std::lock_guard lock(mu);
    reports.push_back(std::string(thread) + ": " + std::string(what));
  });
  std::atomic<int> runs{0};
  {
    BackgroundThread thread(clock, "start the test thread", {}, "test worker", 30s);
    ASSERT_TRUE(thread.start([&] {
      if (runs.fetch_add(1) == 0) throw std::bad_alloc();
      while (thread.wait()) {  // until stopped
      }
    }));
    clock.awaitBlocked(1);  // in the pause after the fault
    EXPECT_EQ(runs.load(), 1);
    thread.wake();  // meant for the body: does not cut the pause
    clock.advance(29s);
    clock.awaitBlocked(1);
    EXPECT_EQ(runs.load(), 1);
    clock.advance(1s);
    clock.awaitBlocked(1);  // the body's second run, in its wait
    EXPECT_EQ(runs.load(), 2);
    thread.stop();
  }
  setThreadFaultReport({});
  EXPECT_EQ(reports, std::vector<std::string>{"test worker: std::bad_alloc"});
}

TEST(BackgroundThread, StopEndsThePauseAfterAFault) {
  FakeClock clock;
  setThreadFaultReport([](std::string_view, std::string_view) {});
  std::atomic<int> runs{0};
  BackgroundThread thread(clock, "start the test thread");
  ASSERT_TRUE(thread.start([&] {
    runs.fetch_add(1);
    throw std::runtime_error("boom");
  }));
  clock.awaitBlocked(1);
  thread.stop();
  setThreadFaultReport({});
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(thread.running());
}

}  // namespace
