// The live stream of event records: a broadcaster of record lines to a few subscribers
// (the picture service's Server-Sent Events connections).
//
// publish() is called from the EventLog listener, on a station's thread, and never waits
// for a subscriber: under one mutex it copies a pointer to the line into each subscriber's
// queue and returns. Each queue is bounded in records and in bytes; a record that finds
// its subscriber's queue full is dropped for that subscriber and counted, and the next
// thing the subscriber then receives is a marker with the number dropped. Subscribers are
// capped (kMaxSubscribers): subscribe() refuses more, and everything after close().
//
// The stream must outlive its subscriptions. Thread-safe; a Subscription is used by one
// consumer thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"

// At most this many subscribers at once.
inline constexpr size_t kEventStreamSubscribers = 32;

// The bounds of the stream; tests make them small.
struct EventStreamLimits {
  size_t maxSubscribers = kEventStreamSubscribers;
  size_t queueRecords = 256;              // records queued for one subscriber
  size_t queueBytes = size_t{1} << 20;  // bytes of text queued for one subscriber
};

class EventStream {
 public:
  static constexpr size_t kMaxSubscribers = kEventStreamSubscribers;
  using Limits = EventStreamLimits;

  // What a subscriber receives: a record line (without its line feed), or, when `dropped`
  // is above 0, the marker saying that many records were dropped just before this point.
  struct Item {
    std::shared_ptr<const std::string> line;
    uint64_t dropped = 0;
  };

  struct Queue;
  class Subscription {
   public:
    Subscription(EventStream& stream, std::shared_ptr<Queue> queue);
    ~Subscription();  // leaves the stream
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // The next item, at once; nullopt when there is none.
    [[nodiscard]] std::optional<Item> next();
    // The next item, waiting up to `timeout` on the stream's clock; nullopt when none came
    // in time or the stream was closed.
    [[nodiscard]] std::optional<Item> waitNext(std::chrono::nanoseconds timeout);
    // Whether next() would return an item.
    [[nodiscard]] bool ready() const;
    // Whether the stream was closed (what is queued can still be taken).
    [[nodiscard]] bool closed() const;

   private:
    EventStream& stream_;
    std::shared_ptr<Queue> queue_;
  };

  explicit EventStream(Clock& clock = Clock::real(), Limits limits = {});
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // A new subscriber, which receives the records published from now on; nullptr when
  // kMaxSubscribers (Limits::maxSubscribers) are subscribed or the stream is closed.
  // `onReady`, when given, is called (on the publishing thread, without a lock held, and
  // it must return at once) after something was queued for this subscriber, and once on
  // close().
  [[nodiscard]] std::unique_ptr<Subscription> subscribe(std::function<void()> onReady = {});
  // Queues `line` (a trailing line feed is cut) for every subscriber. Never waits.
  void publish(std::string_view line);
  // Ends the stream: waiting subscribers return, later subscribe() calls get nullptr.
  void close();

  [[nodiscard]] size_t subscribers() const;
  // Records dropped for full queues since the start, over all subscribers.
  [[nodiscard]] uint64_t droppedTotal() const;

 private:
  [[nodiscard]] std::optional<Item> take(Queue& queue) REQUIRES(mu_);
  void leave(const std::shared_ptr<Queue>& queue);

  Clock& clock_;
  const Limits limits_;
  mutable Mutex mu_;
  std::vector<std::shared_ptr<Queue>> queues_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t droppedTotal_ GUARDED_BY(mu_) = 0;
};
