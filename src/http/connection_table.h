// The connections the HTTP service has accepted: the cap on how many are open and the
// sweep that closes those left idle.
//
// libmicrohttpd reports each connection's start and end (open/close) and each request's
// start and end (setBusy); the server's sweep thread calls closeIdle every interval, which
// shuts down the sockets of connections that have been idle for the idle time-out. A
// socket is only shut down, never closed here: the serving thread sees the end of the
// stream and closes the connection, and removes it through close() first, so a
// descriptor is never used after its number was reused. Time comes from the Clock.
// Thread-safe; the table must outlive every Entry it handed out.
#pragma once

#include <chrono>
#include <cstddef>
#include <unordered_set>

#include "core/clock.h"
#include "core/mutex.h"

namespace http {

class ConnectionTable {
 public:
  struct Entry;

  ConnectionTable(size_t cap, Clock& clock) : cap_(cap), clock_(clock) {}
  ~ConnectionTable();
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Registers a connection on socket `fd` (-1: unknown, never swept). Over the cap its
  // socket is shut down at once and it does not count against the cap.
  Entry* open(int fd);
  // Forgets the connection and frees its entry.
  void close(Entry* entry);
  // A request started (busy) or ended; a connection's idle time starts when one ends.
  void setBusy(Entry* entry, bool busy);
  // Connections counted against the cap.
  [[nodiscard]] size_t active() const;

  // Shuts down the connections idle for `idleTimeout` at `now` (a reading of the clock).
  void closeIdle(std::chrono::milliseconds idleTimeout, Clock::MonoTime now);

 private:
  const size_t cap_;
  Clock& clock_;
  mutable Mutex mu_;
  // Entries are read and written only under mu_.
  std::unordered_set<Entry*> entries_ GUARDED_BY(mu_);
  size_t active_ GUARDED_BY(mu_) = 0;
};

}  // namespace http
