// The fair lock hands itself out in arrival order; white-space trimming of replies.
#include "camera/fair_lock.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camera/unicode_space.h"
#include "log/log_test_util.h"

namespace {

using namespace std::chrono_literals;

// These tests check the hand-over order of a fair lock and the trimming of white space. In the
// lock tests the main thread holds the lock, starts waiters one by one until the waiting count
// shows each of them queued, then unlocks and joins them before reading the recorded order. The
// trimming test runs a table of inputs against expected strings.
TEST(FairLockTest, WaitersGetTheLockInTheOrderTheyAskedForIt) {
  FairLock lock;
  std::mutex orderMu;
  std::vector<int> order;
  int inside = 0;
  bool overlapped = false;
  // Held until the whole queue has formed; otherwise an early waiter could finish at once and the
  // waiting count would never reach i + 1.
  lock.lock();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&, i] {
      std::lock_guard turn(lock);
      std::lock_guard g(orderMu);
      overlapped = overlapped || ++inside > 1;
      order.push_back(i);
      --inside;
    });
    // Each waiter has drawn its ticket before the next one starts.
    ASSERT_TRUE(logtest::waitUntil([&] { return lock.waiting() == static_cast<size_t>(i + 1); }, 10s));
  }
  lock.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(lock.waiting(), 0u);
}

TEST(FairLockTest, ACallerAheadGoesBeforeEveryOrdinaryWaiterButNotBeforeTheHolder) {
  FairLock lock;
  std::mutex orderMu;
  std::vector<std::string> order;
  lock.lock();
  std::vector<std::thread> waiters;
  auto waiter = [&](std::string name, bool ahead) {
    waiters.emplace_back([&, name, ahead] {
      FairLockHold turn(lock, ahead ? FairLockHold::Place::Ahead : FairLockHold::Place::InOrder);
      std::lock_guard g(orderMu);
      order.push_back(name);
    });
    // The count is captured by value after the thread was added, so the third call waits for 3.
    // The holder is not part of it.
    ASSERT_TRUE(logtest::waitUntil([&, n = waiters.size()] { return lock.waiting() == n; }, 10s));
  };
  waiter("first", false);
  waiter("second", false);
  waiter("station", true);
  waiter("third", false);
  waiter("station again", true);
  lock.unlock();
  for (auto& t : waiters) t.join();
  // Callers ahead keep arrival order among themselves: "station" queued third and "station again"
  // fifth, yet both precede "first".
  EXPECT_EQ(order, (std::vector<std::string>{"station", "station again", "first", "second", "third"}));
  EXPECT_EQ(lock.waiting(), 0u);
}

TEST(UnicodeSpaceTest, TrimsEveryWhiteSpaceCharacterAtBothEndsOnly) {
  const std::string all =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84"
      "\xE2\x80\x85\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
      "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {all + "done" + all, "done"},
      {"d o\xE3\x80\x80ne", "d o\xE3\x80\x80ne"},  // inner space stays
      {"\xE2\x80\x8B"
       "done",
       "\xE2\x80\x8B"
       "done"},  // zero-width space is not white space
      {"\x1C"
       "done\x1F",
       "\x1C"
       "done\x1F"},                        // nor are the ASCII separators
      {"done\xE3\x80", "done\xE3\x80"},    // half an ideographic space stays
      {"\x80\x80 done", "\x80\x80 done"},  // invalid bytes stop the trim
      {all, ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // PrintToString escapes unprintable bytes, so a failing input stays readable.
    EXPECT_EQ(trimUnicodeSpace(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
