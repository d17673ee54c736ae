// GET /api/v1/events/stream: the live records of the service as Server-Sent Events.
//
// Each record written is sent as "event: record" with the record's JSON line as its data;
// records a slow client missed (its queue in the EventStream was full) are announced as
// "event: dropped" with {"dropped":N}; a comment goes out every keep-alive interval
// (15 s in the service) so proxies and browsers keep the connection open.
//
// While a stream has nothing to send, its connection is suspended (no worker thread
// waits, nothing spins) and exempt from the stall sweep; one pump thread resumes it when
// a record is queued for it, when its keep-alive is due, or when the server stops.
// publish() on a station's thread never touches a socket or this class's lock: it only
// wakes the pump. A client that stops reading lets its queue fill (records dropped for it
// alone) and its connection, then no longer exempt, is closed by the stall sweep.
// At most EventStream's subscriber cap of streams are open; more get 503 with Retry-After.
//
// Owned by the HTTP server; stop() must be called before the daemon stops. Thread-safe.
#pragma once

#include <microhttpd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/background_thread.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "events/event_stream.h"

namespace http {

inline constexpr std::string_view kEventStreamPath = "/api/v1/events/stream";

// One item as its Server-Sent Events message, blank line included.
[[nodiscard]] std::string sseMessage(const EventStream::Item& item);

class EventStreamApi {
 public:
  // Tells the server's connection table whether a connection waits for the server (true)
  // rather than for its client.
  using SetExempt = std::function<void(MHD_Connection* connection, bool exempt)>;
  static constexpr int kRetryAfterSeconds = 10;

  EventStreamApi(EventStream& stream, Clock& clock, std::chrono::milliseconds keepAlive, SetExempt setExempt);
  ~EventStreamApi();
  EventStreamApi(const EventStreamApi&) = delete;
  EventStreamApi& operator=(const EventStreamApi&) = delete;

  // Starts the pump thread. Error: "cannot start the event stream pump: <cause>".
  [[nodiscard]] Status start();
  // Answers one request for the stream path, from the access handler: 405 for any method
  // but GET, 503 when the subscriber cap is reached, else the stream.
  MHD_Result answer(MHD_Connection* connection, std::string_view method);
  // Ends every stream (each sends its end and finishes) and stops the pump. Afterwards no
  // connection of this API is suspended, so the daemon may stop.
  void stop();

 private:
  struct Conn;
  static ssize_t read(void* cls, uint64_t pos, char* buf, size_t max);
  static void release(void* cls);
  ssize_t fill(Conn& conn, char* buf, size_t max);
  void pump();
  void resume(Conn& conn) REQUIRES(mu_);

  EventStream& stream_;
  Clock& clock_;
  const std::chrono::milliseconds keepAlive_;
  const SetExempt setExempt_;
  BackgroundThread pump_;

  Mutex mu_;
  std::vector<Conn*> conns_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace http
