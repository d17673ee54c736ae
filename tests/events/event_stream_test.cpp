/*
 * Exercises the fan-out of published lines to subscribers that each have a bounded queue. A line
 * goes into the queues with room and counts as a loss for the others; a reader takes items with or
 * without waiting, and finds a marker with the count where records were lost. Time comes from a
 * fake clock, so a wait ends through a publish, a close or an explicit advance, not through real
 * time passing. Tests with a second thread let it block first and then act.
 */
#include "events/event_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;

// The items a subscriber has now, as texts: a record as its line, a marker as "dropped N".
std::vector<std::string> drain(EventStream::Subscription& sub) {
  std::vector<std::string> out;
  while (auto item = sub.next()) {
    // The count is checked first because a marker need not carry a line, and its pointer must then
    // not be read.
    out.push_back(item->dropped > 0 ? "dropped " + std::to_string(item->dropped) : *item->line);
  }
  return out;
}

TEST(EventStream, EverySubscriberGetsEveryRecordInOrder) {
  FakeClock clock;
  EventStream stream(clock);
  auto a = stream.subscribe();
  auto b = stream.subscribe();
  ASSERT_TRUE(a && b);
  // The trailing line feed is taken off, so this record and the next, published without one, come
  // out in the same form.
  stream.publish("{\"barcode\":\"A1\"}\n");
  stream.publish("{\"barcode\":\"A2\"}");
  const std::vector<std::string> expected = {"{\"barcode\":\"A1\"}", "{\"barcode\":\"A2\"}"};
  EXPECT_EQ(drain(*a), expected);
  EXPECT_EQ(drain(*b), expected);
  EXPECT_FALSE(a->ready());
}

TEST(EventStream, ASubscriberGetsOnlyWhatIsPublishedAfterItJoined) {
  FakeClock clock;
  EventStream stream(clock);
  stream.publish("before");
  auto sub = stream.subscribe();
  stream.publish("after");
  EXPECT_EQ(drain(*sub), std::vector<std::string>{"after"});
}

TEST(EventStream, AFullQueueDropsNewRecordsAndSaysHowManyBeforeTheNextOne) {
  FakeClock clock;
  EventStream stream(clock, {.queueRecords = 2});
  auto slow = stream.subscribe();
  auto fast = stream.subscribe();
  for (const char* line : {"r1", "r2", "r3", "r4", "r5"}) {
    stream.publish(line);
    if (std::string(line) == "r2") {
      EXPECT_EQ(drain(*fast).size(), 2u);
    }
  }
  // r3..r5 found the slow queue full; the fast one had room again for r3 and r4.
  EXPECT_EQ(drain(*fast), (std::vector<std::string>{"r3", "r4", "dropped 1"}));
  EXPECT_EQ(drain(*slow), (std::vector<std::string>{"r1", "r2", "dropped 3"}));
  stream.publish("r6");
  // The marker was already taken, so r6 comes without a second one.
  EXPECT_EQ(drain(*slow), std::vector<std::string>{"r6"});
  // The total sums the losses of both subscribers, 3 for the slow one and 1 for the fast one, and
  // taking the markers does not reset it.
  EXPECT_EQ(stream.droppedTotal(), 4u);
}

TEST(EventStream, TheMarkerComesWhereTheRecordsWereLost) {
  FakeClock clock;
  EventStream stream(clock, {.queueRecords = 1});
  auto sub = stream.subscribe();
  stream.publish("r1");
  stream.publish("r2");  // dropped
  ASSERT_EQ(sub->next()->line->c_str(), std::string("r1"));
  stream.publish("r3");
  // Both come out of a queue with room for one record, so the marker takes no record's place.
  EXPECT_EQ(drain(*sub), (std::vector<std::string>{"dropped 1", "r3"}));
}

TEST(EventStream, AQueueIsBoundedInBytesToo) {
  FakeClock clock;
  EventStream stream(clock, {.queueBytes = 10});
  auto sub = stream.subscribe();
  stream.publish("123456");
  stream.publish("123456");  // would make 12 bytes
  // 6 + 4 = 10 bytes still fits: the limit itself is allowed, and the dropped record used up none
  // of it.
  stream.publish("1234");
  EXPECT_EQ(drain(*sub), (std::vector<std::string>{"123456", "dropped 1", "1234"}));
}

TEST(EventStream, SubscribersAreCappedAndAPlaceFreesWhenOneLeaves) {
  FakeClock clock;
  EventStream stream(clock);
  std::vector<std::unique_ptr<EventStream::Subscription>> subs;
  for (size_t i = 0; i < EventStream::kMaxSubscribers; ++i) {
    subs.push_back(stream.subscribe());
    ASSERT_NE(subs.back(), nullptr) << i;
  }
  EXPECT_EQ(stream.subscribe(), nullptr);
  // Destroying the subscription is what gives its place back.
  subs.pop_back();
  EXPECT_EQ(stream.subscribers(), EventStream::kMaxSubscribers - 1);
  EXPECT_NE(stream.subscribe(), nullptr);
}

TEST(EventStream, PublishNeverWaitsForASubscriberThatDoesNotRead) {
  FakeClock clock;
  EventStream stream(clock, {.queueRecords = 4});
  auto stalled = stream.subscribe();
  // Far more than the queue holds, from this thread alone: if publish waited for room,
  // this loop would never end.
  for (int i = 0; i < 10000; ++i) stream.publish("{\"barcode\":\"X\"}");
  EXPECT_EQ(drain(*stalled).size(), 5u);  // four records and the marker
}

TEST(EventStream, WaitNextReturnsARecordPublishedWhileWaiting) {
  FakeClock clock;
  EventStream stream(clock);
  auto sub = stream.subscribe();
  std::optional<EventStream::Item> got;
  std::thread waiter([&] { got = sub->waitNext(15s); });
  // Publishing before the waiter blocks could test a queue that already holds a record. Fake time
  // does not move here, so the publish has to end the wait.
  clock.awaitBlocked(1);
  stream.publish("late");
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got->line, "late");
}

TEST(EventStream, WaitNextEndsEmptyAtItsTimeout) {
  FakeClock clock;
  EventStream stream(clock);
  auto sub = stream.subscribe();
  // Starts out filled, so finding it empty afterwards proves that waitNext returned nothing.
  std::optional<EventStream::Item> got{EventStream::Item{}};
  std::thread waiter([&] { got = sub->waitNext(15s); });
  clock.awaitBlocked(1);
  clock.advance(15s);
  waiter.join();
  EXPECT_FALSE(got.has_value());
}

TEST(EventStream, CloseEndsWaitsTellsSubscribersAndRefusesNewOnes) {
  FakeClock clock;
  EventStream stream(clock);
  // Declared before the subscription, whose callback refers to it, so it outlives the
  // subscription.
  std::atomic<int> told{0};
  auto sub = stream.subscribe([&] { ++told; });
  std::thread waiter([&] { EXPECT_FALSE(sub->waitNext(1h).has_value()); });
  clock.awaitBlocked(1);
  stream.close();
  waiter.join();
  EXPECT_TRUE(sub->closed());
  // Nothing was published, so this one call comes from close.
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(stream.subscribe(), nullptr);
}

TEST(EventStream, OnReadyIsCalledForEachQueuedRecordOnly) {
  FakeClock clock;
  EventStream stream(clock, {.queueRecords = 1});
  int told = 0;
  auto sub = stream.subscribe([&] { ++told; });
  stream.publish("r1");
  stream.publish("r2");  // dropped: nothing new to take
  // The count is read right after publish, so the callback must have run before publish returned.
  EXPECT_EQ(told, 1);
}

}  // namespace
