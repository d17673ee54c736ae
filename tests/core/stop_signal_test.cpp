// The service's stop and its pauses, on the fake clock: a pause runs to its end without a
// stop, and a stop ends every pause under way (and any later one) at once.
#include "core/stop_signal.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;

TEST(StopSignal, APauseRunsToItsEndWithoutAStop) {
  FakeClock clock;
  StopSignal stop(clock);
  const Clock::MonoTime start = clock.monotonic();
  bool whole = false;
  std::thread pausing([&] { whole = stop.pause(3s); });
  clock.awaitBlocked(1);
  clock.advance(2s);
  clock.awaitBlocked(1);  // still pausing: a second is left
  clock.advance(1s);
  pausing.join();
  EXPECT_TRUE(whole);
  EXPECT_EQ(clock.monotonic() - start, 3s);
  EXPECT_FALSE(stop.requested());
}

TEST(StopSignal, AStopEndsEveryPauseUnderWayAndEveryLaterOneAtOnce) {
  FakeClock clock;
  StopSignal stop(clock);
  const Clock::MonoTime start = clock.monotonic();
  bool first = true, second = true;
  std::thread a([&] { first = stop.pause(3s); });
  std::thread b([&] { second = stop.pause(1h); });
  clock.awaitBlocked(2);
  stop.request();
  a.join();
  b.join();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(stop.requested());
  EXPECT_FALSE(stop.pause(3s));
  EXPECT_FALSE(pauseUnlessStopped(&stop, clock, 3s));
  EXPECT_EQ(clock.monotonic(), start);
  EXPECT_TRUE(clock.sleeps().empty());

  // Without a stop signal a pause is a sleep on the clock, as it always was.
  EXPECT_TRUE(pauseUnlessStopped(nullptr, clock, 3s));
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>{3s});
}

}  // namespace
