/*
 * Tracks accepted connections under one mutex, counts those within the cap and shuts down the
 * sockets of those left idle. The pointer from open() is the handle for setBusy() and must go to
 * close() once, which frees it.
 */
#include "http/connection_table.h"

#include <sys/socket.h>

namespace http {

struct ConnectionTable::Entry {
  int fd = -1;
  bool busy = false;  // a request is being answered
  Clock::MonoTime idleSince{};
  bool closing = false;  // its socket was shut down
  bool refused = false;  // over the cap: not counted
};

ConnectionTable::~ConnectionTable() {
  MutexLock lock(mu_);
  for (Entry* entry : entries_) delete entry;
}

ConnectionTable::Entry* ConnectionTable::open(int fd) {
  auto* entry = new Entry{.fd = fd, .idleSince = clock_.monotonic()};
  MutexLock lock(mu_);
  if (active_ >= cap_) {
    entry->refused = true;
    entry->closing = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  } else {
    ++active_;
  }
  entries_.insert(entry);
  return entry;
}

void ConnectionTable::close(Entry* entry) {
  {
    MutexLock lock(mu_);
    entries_.erase(entry);
    // A refused entry never raised active_, so lowering it here would free a place that is still
    // taken, or wrap the count at 0.
    if (!entry->refused) --active_;
  }
  delete entry;
}

void ConnectionTable::setBusy(Entry* entry, bool busy) {
  const Clock::MonoTime now = clock_.monotonic();
  MutexLock lock(mu_);
  entry->busy = busy;
  if (!busy) entry->idleSince = now;
}

size_t ConnectionTable::active() const {
  MutexLock lock(mu_);
  return active_;
}

void ConnectionTable::closeIdle(std::chrono::milliseconds idleTimeout, Clock::MonoTime now) {
  MutexLock lock(mu_);
  for (Entry* entry : entries_) {
    if (entry->busy || entry->closing || entry->fd < 0) continue;
    if (now - entry->idleSince < idleTimeout) continue;
    ::shutdown(entry->fd, SHUT_RDWR);
    // Keeps later sweeps from shutting the same socket down again while its entry waits for
    // close().
    entry->closing = true;
  }
}

}  // namespace http
