// The connections an HTTP listener has accepted: the cap on how many are open, and the
// sweep that closes those that hold a place without using it.
//
// The listener reports each connection's start and end (open/close), each request's
// start and end (setBusy: busy from a complete request head to the end of its answer)
// and the time an answer waits for work of the server's own (setExempt). Its sweep
// thread calls sweep() every interval, which shuts down the sockets of connections that
//   - sent nothing of a next request for `idle` (a new or kept-alive connection);
//   - began a request head but did not complete it within `head` of the sweep that first
//     saw its bytes (a head trickled a byte at a time gets no more time than that);
//   - while busy and not exempt, moved no byte either way for `stalled` (a body trickled
//     in, or a client that stopped reading its answer).
// With reserved places (Reserve), the last `places` of the cap go only to a connection
// whose client address holds fewer than `perAddress` connections already, so that
// connections from a few addresses, however many and however slow, never fill the table
// for a client that comes with one or two (a scraper, a health check).
// Bytes are counted by the kernel (TCP_INFO), so the sweep sees progress the listener
// has not read yet. A socket is only shut down, never closed here: the serving thread
// sees the end of the stream and closes the connection, and removes it through close()
// first, so a descriptor is never used after its number was reused. Time comes from the
// Clock. Thread-safe; the table must outlive every Entry it handed out.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/clock.h"
#include "core/mutex.h"

namespace net {

// How long a connection may hold its place without progress; see the top comment.
struct ConnectionDeadlines {
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
  std::chrono::milliseconds head{std::chrono::seconds(30)};
  std::chrono::milliseconds stalled{std::chrono::seconds(30)};
};

// Places of the cap kept for addresses that hold few connections; see the top comment.
struct Reserve {
  size_t places = 0;
  size_t perAddress = 0;
};

class ConnectionTable {
 public:
  struct Entry;

  ConnectionTable(size_t cap, Clock& clock, Reserve reserve = {}) : cap_(cap), reserve_(reserve), clock_(clock) {}
  ~ConnectionTable();
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Registers a connection on socket `fd` (-1: unknown, never swept) from the client
  // address `address` (any bytes that tell addresses apart; empty: unknown, never given
  // a reserved place). Over the cap, or in the reserved places for an address that holds
  // enough, its socket is shut down at once and it does not count against the cap.
  Entry* open(int fd, std::string_view address = {});
  // Forgets the connection and frees its entry.
  void close(Entry* entry);
  // A request head was completed (busy) or its answer ended; the wait for the next
  // request starts when one ends.
  void setBusy(Entry* entry, bool busy);
  // While exempt, a busy connection is never swept for want of progress (its answer
  // waits for the server, not for the client); the stall time restarts when it ends.
  void setExempt(Entry* entry, bool exempt);
  // Connections counted against the cap.
  [[nodiscard]] size_t active() const;
  // Connections whose next request head has begun (as the last sweep saw) but is not
  // complete.
  [[nodiscard]] size_t receivingHead() const;

  // Shuts down the connections that overran one of `deadlines` at `now` (a reading of
  // the clock).
  void sweep(const ConnectionDeadlines& deadlines, Clock::MonoTime now);

 private:
  const size_t cap_;
  const Reserve reserve_;
  Clock& clock_;
  mutable Mutex mu_;
  // Entries are read and written only under mu_.
  std::unordered_set<Entry*> entries_ GUARDED_BY(mu_);
  size_t active_ GUARDED_BY(mu_) = 0;
  // Connections counted against the cap, by client address (known ones only).
  std::unordered_map<std::string, size_t> perAddress_ GUARDED_BY(mu_);
};

}  // namespace net
