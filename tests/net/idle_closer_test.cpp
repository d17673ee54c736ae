// The idle closer on the fake clock: a test lets time pass once the closer's thread waits,
// so no test waits for an idle time-out in real time.
#include "net/idle_closer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kIdle = 30s;

class IdleCloserTest : public ::testing::Test {
 protected:
  // The close callback runs with the owner lock held, as a transport's does.
  void onClose() {
    owner_.assertHeld();
    ++closes_;
  }
  Status arm() {
    MutexLock lock(owner_);
    return closer_.arm();
  }
  void noteActivity() {
    MutexLock lock(owner_);
    closer_.noteActivity();
  }
  void disarm() {
    MutexLock lock(owner_);
    closer_.disarm();
  }
  void waitForCloses(int n) {
    while (closes_ < n) std::this_thread::yield();
  }

  FakeClock clock_;
  Mutex owner_;
  std::atomic<int> closes_{0};
  net::IdleCloser closer_{owner_, kIdle, [this] { onClose(); }, clock_};
};

TEST_F(IdleCloserTest, ClosesOnceTheIdleTimeHasPassedAndNotBefore) {
  ASSERT_TRUE(arm());
  clock_.awaitBlocked(1);
  clock_.advance(kIdle - 1ns);
  clock_.awaitBlocked(1);
  EXPECT_EQ(closes_, 0);
  clock_.advance(1ns);
  waitForCloses(1);
  clock_.awaitBlocked(1);  // disarmed: waits for the next arm()
  clock_.advance(kIdle * 10);
  clock_.awaitBlocked(1);
  EXPECT_EQ(closes_, 1);

  ASSERT_TRUE(arm());  // a new connection counts down again
  clock_.advance(kIdle);
  waitForCloses(2);
}

TEST_F(IdleCloserTest, ActivityRestartsTheCountdown) {
  ASSERT_TRUE(arm());
  clock_.awaitBlocked(1);
  clock_.advance(20s);
  noteActivity();
  clock_.advance(20s);  // 40 s after arming, 20 s after the activity
  clock_.awaitBlocked(1);
  EXPECT_EQ(closes_, 0);
  clock_.advance(10s);
  waitForCloses(1);
}

TEST_F(IdleCloserTest, ADisarmedCloserClosesNothing) {
  ASSERT_TRUE(arm());
  clock_.awaitBlocked(1);
  disarm();
  clock_.advance(kIdle * 2);
  clock_.awaitBlocked(1);
  EXPECT_EQ(closes_, 0);
}

// A request holds the owner lock when the time comes; it ends having noted activity, and
// the closer, looking again under the owner lock, leaves the connection open.
TEST_F(IdleCloserTest, ARequestInProgressWhenTheTimeComesKeepsTheConnection) {
  ASSERT_TRUE(arm());
  clock_.awaitBlocked(1);
  {
    MutexLock lock(owner_);
    clock_.advance(kIdle);
    closer_.noteActivity();
  }
  clock_.awaitBlocked(1);
  EXPECT_EQ(closes_, 0);
  clock_.advance(kIdle);
  waitForCloses(1);
}

TEST(IdleCloser, AThreadThatCannotStartIsAnErrorAndTheNextArmTriesAgain) {
  FakeClock clock;
  Mutex owner;
  std::atomic<bool> failing{true};
  std::atomic<int> closes{0};
  net::IdleCloser closer(
      owner, kIdle, [&] { ++closes; }, clock,
      [&](std::function<void()> body) {
        if (failing) throw std::system_error(EAGAIN, std::generic_category());
        return std::thread(std::move(body));
      });
  {
    MutexLock lock(owner);
    const Status armed = closer.arm();
    ASSERT_FALSE(armed.has_value());
    EXPECT_EQ(armed.error().message, "start idle timer: Resource temporarily unavailable");
    EXPECT_TRUE(armed.error().is(ErrorKind::LocalIO));
  }
  failing = false;
  {
    MutexLock lock(owner);
    ASSERT_TRUE(closer.arm().has_value());
  }
  clock.awaitBlocked(1);
  clock.advance(kIdle);
  while (closes < 1) std::this_thread::yield();
}

}  // namespace
