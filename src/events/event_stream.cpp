/*
 * Fans each published line out to bounded queues, one per subscriber, which share a single copy of
 * the text. publish() appends to a queue or counts a drop, and take() hands lines and drop markers
 * back in publishing order. close() only flags the queues, so their contents can still be taken.
 * Callbacks run after mu_ is released, so one may call back into the stream.
 */
#include "events/event_stream.h"

#include <algorithm>
#include <deque>
#include <utility>

// One subscriber's queue. Everything but onReady and wakeup is read and written only
// under the stream's mu_.
struct EventStream::Queue {
  Queue(Clock& clock, std::function<void()> ready) : onReady(std::move(ready)), wakeup(clock) {}

  struct Entry {
    std::shared_ptr<const std::string> line;
    uint64_t droppedBefore = 0;  // records dropped just before this one
  };
  std::deque<Entry> entries;
  size_t bytes = 0;
  uint64_t dropped = 0;  // dropped after the last queued entry
  bool closed = false;
  const std::function<void()> onReady;
  Wakeup wakeup;
};

EventStream::Subscription::Subscription(EventStream& stream, std::shared_ptr<Queue> queue)
    : stream_(stream), queue_(std::move(queue)) {}

EventStream::Subscription::~Subscription() { stream_.leave(queue_); }

std::optional<EventStream::Item> EventStream::Subscription::next() {
  MutexLock lock(stream_.mu_);
  return stream_.take(*queue_);
}

std::optional<EventStream::Item> EventStream::Subscription::waitNext(std::chrono::nanoseconds timeout) {
  const Clock::MonoTime deadline = stream_.clock_.monotonic() + timeout;
  MutexLock lock(stream_.mu_);
  while (true) {
    if (auto item = stream_.take(*queue_)) return item;
    // Tested after take(), so what was queued before close() is still delivered.
    if (queue_->closed) return std::nullopt;
    // A wait that gives up tries once more, so an item that arrived by then is not left behind.
    if (!queue_->wakeup.waitUntil(stream_.mu_, deadline)) return stream_.take(*queue_);
  }
}

bool EventStream::Subscription::ready() const {
  MutexLock lock(stream_.mu_);
  // Matches take(): a drop count with no entry after it also yields an item.
  return !queue_->entries.empty() || queue_->dropped > 0;
}

bool EventStream::Subscription::closed() const {
  MutexLock lock(stream_.mu_);
  return queue_->closed;
}

EventStream::EventStream(Clock& clock, Limits limits) : clock_(clock), limits_(limits) {}

EventStream::~EventStream() { close(); }

std::unique_ptr<EventStream::Subscription> EventStream::subscribe(std::function<void()> onReady) {
  auto queue = std::make_shared<Queue>(clock_, std::move(onReady));
  {
    MutexLock lock(mu_);
    if (closed_ || queues_.size() >= limits_.maxSubscribers) return nullptr;
    queues_.push_back(queue);
  }
  return std::make_unique<Subscription>(*this, std::move(queue));
}

void EventStream::leave(const std::shared_ptr<Queue>& queue) {
  MutexLock lock(mu_);
  std::erase(queues_, queue);
}

std::optional<EventStream::Item> EventStream::take(Queue& queue) {
  if (queue.entries.empty()) {
    if (queue.dropped == 0) return std::nullopt;
    return Item{nullptr, std::exchange(queue.dropped, 0)};
  }
  // A marker leaves its entry in place with the count cleared, so the next call returns the line
  // itself.
  Queue::Entry& front = queue.entries.front();
  // The marker comes first, where the records were lost.
  if (front.droppedBefore > 0) return Item{nullptr, std::exchange(front.droppedBefore, 0)};
  Item item{std::move(front.line), 0};
  queue.bytes -= item.line->size();
  queue.entries.pop_front();
  return item;
}

void EventStream::publish(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The one copy of the text, made before the lock; queues share it.
  auto shared = std::make_shared<const std::string>(line);
  // Those told of the new record, after the lock is released; at most the subscriber cap.
  std::vector<std::shared_ptr<Queue>> told;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    told.reserve(queues_.size());
    for (const auto& queue : queues_) {
      // A line longer than queueBytes is dropped even when the queue is empty.
      if (queue->entries.size() >= limits_.queueRecords || queue->bytes + shared->size() > limits_.queueBytes) {
        ++queue->dropped;
        ++droppedTotal_;
        continue;
      }
      // The drop count moves onto the entry that follows the gap. With queueRecords 2, publishing
      // a, b, c, d queues a and b and counts 2; after a is taken, e is queued with droppedBefore
      // 2, and the subscriber receives b, the marker 2, then e.
      queue->entries.push_back({shared, std::exchange(queue->dropped, 0)});
      queue->bytes += shared->size();
      queue->wakeup.notify();
      if (queue->onReady) told.push_back(queue);
    }
  }
  // The shared pointers in told keep a queue alive if its subscription leaves before the callback
  // runs.
  for (const auto& queue : told) queue->onReady();
}

void EventStream::close() {
  std::vector<std::shared_ptr<Queue>> told;
  {
    MutexLock lock(mu_);
    // A repeated close(), such as the destructor's, calls no onReady again.
    if (closed_) return;
    closed_ = true;
    for (const auto& queue : queues_) {
      queue->closed = true;
      queue->wakeup.notify();
      if (queue->onReady) told.push_back(queue);
    }
  }
  for (const auto& queue : told) queue->onReady();
}

size_t EventStream::subscribers() const {
  MutexLock lock(mu_);
  return queues_.size();
}

uint64_t EventStream::droppedTotal() const {
  MutexLock lock(mu_);
  return droppedTotal_;
}
