#include "net/connection_table.h"

#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with the byte counters (glibc's copy lacks them)
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace net {
namespace {

// Bytes the kernel received on the socket and bytes the peer acknowledged; nullopt when
// the socket cannot tell (then the connection is only swept by the idle rule).
struct Traffic {
  uint64_t received = 0;
  uint64_t acked = 0;
};

std::optional<Traffic> traffic(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  if (size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
  return Traffic{.received = info.tcpi_bytes_received, .acked = info.tcpi_bytes_acked};
}

}  // namespace

struct ConnectionTable::Entry {
  int fd = -1;
  std::string address;  // the client's, when known
  bool busy = false;    // a request head is complete and its answer not yet ended
  bool exempt = false;  // the answer waits for the server
  bool closing = false;  // its socket was shut down
  bool refused = false;  // over the cap: not counted
  // Waiting for a request: since when, and the bytes received at that moment.
  Clock::MonoTime idleSince{};
  uint64_t receivedMark = 0;
  // When a sweep first saw bytes of the next request head.
  std::optional<Clock::MonoTime> headSince;
  // Busy: the last byte count in either direction and when it last changed. The count
  // is first read by the sweep after the request began (movedKnown false until then),
  // so a request costs no extra system call at its start.
  uint64_t moved = 0;
  bool movedKnown = false;
  Clock::MonoTime movedAt{};
};

ConnectionTable::~ConnectionTable() {
  MutexLock lock(mu_);
  for (Entry* entry : entries_) delete entry;
}

ConnectionTable::Entry* ConnectionTable::open(int fd, std::string_view address) {
  auto* entry = new Entry;
  entry->fd = fd;
  entry->address = std::string(address);
  entry->idleSince = clock_.monotonic();
  MutexLock lock(mu_);
  bool admitted = active_ < cap_;
  if (admitted && reserve_.places > 0 && active_ + reserve_.places >= cap_) {
    // Only the reserved places are left: they go to an address that holds few.
    const auto held = address.empty() ? perAddress_.end() : perAddress_.find(entry->address);
    admitted = !address.empty() && (held == perAddress_.end() || held->second < reserve_.perAddress);
  }
  if (!admitted) {
    entry->refused = true;
    entry->closing = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  } else {
    ++active_;
    if (!address.empty()) ++perAddress_[entry->address];
  }
  entries_.insert(entry);
  return entry;
}

void ConnectionTable::close(Entry* entry) {
  {
    MutexLock lock(mu_);
    entries_.erase(entry);
    if (!entry->refused) {
      --active_;
      if (!entry->address.empty()) {
        const auto held = perAddress_.find(entry->address);
        if (held != perAddress_.end() && --held->second == 0) perAddress_.erase(held);
      }
    }
  }
  delete entry;
}

void ConnectionTable::setBusy(Entry* entry, bool busy) {
  const Clock::MonoTime now = clock_.monotonic();
  // The count of received bytes is needed only where the wait for the next request
  // starts: bytes beyond it are the next request's head.
  const std::optional<Traffic> bytes = busy ? std::nullopt : traffic(entry->fd);
  MutexLock lock(mu_);
  entry->busy = busy;
  entry->headSince.reset();
  if (busy) {
    entry->movedKnown = false;
    entry->movedAt = now;
  } else {
    entry->exempt = false;
    entry->idleSince = now;
    entry->receivedMark = bytes ? bytes->received : 0;
  }
}

void ConnectionTable::setExempt(Entry* entry, bool exempt) {
  const Clock::MonoTime now = clock_.monotonic();
  MutexLock lock(mu_);
  entry->exempt = exempt;
  entry->movedAt = now;
}

size_t ConnectionTable::active() const {
  MutexLock lock(mu_);
  return active_;
}

size_t ConnectionTable::receivingHead() const {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const Entry* entry : entries_) {
    if (!entry->busy && !entry->closing && entry->headSince) ++n;
  }
  return n;
}

void ConnectionTable::sweep(const ConnectionDeadlines& deadlines, Clock::MonoTime now) {
  MutexLock lock(mu_);
  for (Entry* entry : entries_) {
    if (entry->closing || entry->fd < 0) continue;
    const std::optional<Traffic> bytes = traffic(entry->fd);
    bool overrun = false;
    if (!entry->busy) {
      if (!entry->headSince && bytes && bytes->received > entry->receivedMark) entry->headSince = now;
      overrun = now - entry->idleSince >= deadlines.idle ||
                (entry->headSince && now - *entry->headSince >= deadlines.head);
    } else if (!entry->exempt) {
      const uint64_t moved = bytes ? bytes->received + bytes->acked : entry->moved;
      if (!entry->movedKnown) {
        // First look since the request began: the stall time runs from its start.
        entry->moved = moved;
        entry->movedKnown = true;
      } else if (moved != entry->moved) {
        entry->moved = moved;
        entry->movedAt = now;
      }
      overrun = now - entry->movedAt >= deadlines.stalled;
    }
    if (!overrun) continue;
    ::shutdown(entry->fd, SHUT_RDWR);
    entry->closing = true;
  }
}

}  // namespace net
