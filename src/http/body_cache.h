// A bounded in-memory cache of file bodies for the picture service: the photos people
// open again and again (above all the newest one, opened seconds after it was archived)
// and small files, answered with head and body in one write instead of a header write
// and a sendfile.
//
// Entries are keyed by a name (the cleaned path below the data directory) and remember
// the identity of the file they were read from: device, inode, size, modification and
// change time to the nanosecond, all taken from the fstat a request makes anyway. A
// lookup with any other identity misses and drops the entry, so a replaced, rewritten,
// truncated or touched file is never answered from old bytes. A body is only kept when
// the file's modification time lies before the moment its reading began (on the file
// system's clock): a write during or after the reading then always changes that time.
//
// The cache holds at most `capacityBytes` of bodies, none above `maxFileBytes`, and
// drops the least recently used first (lru_cache.h). Bodies are shared: one dropped while
// it is being sent lives on until its answer is done. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "http/lru_cache.h"

namespace http {

using CachedBody = std::shared_ptr<const std::string>;

class BodyCache {
 public:
  static constexpr size_t kDefaultCapacityBytes = size_t{16} << 20;
  static constexpr size_t kDefaultMaxFileBytes = size_t{1} << 20;

  // `clock` gives the file system's time (fileTimeNow); it must outlive the cache.
  BodyCache(size_t capacityBytes, size_t maxFileBytes, Clock& clock);
  BodyCache(const BodyCache&) = delete;
  BodyCache& operator=(const BodyCache&) = delete;

  // Whether a body of `size` bytes may be kept at all.
  [[nodiscard]] bool admits(uint64_t size) const {
    return lru_.capacityBytes() > 0 && size <= maxFileBytes_ && size <= lru_.capacityBytes();
  }

  // The body kept for `key` when it was read from a file of identity `id`; nullptr when
  // there is none or it came from another version of the file (that entry is dropped).
  [[nodiscard]] CachedBody find(const std::string& key, const FileIdentity& id);

  // Reads the first id.size bytes of the open file `fd` (left open, position unchanged)
  // and keeps them under `key` when admits() and the file's modification time lies
  // before the start of the reading. Returns the bytes, kept or not; nullptr when the
  // file is too large to keep or could not be read whole (it shrank, or a read failed).
  [[nodiscard]] CachedBody load(const std::string& key, int fd, const FileIdentity& id);

  // Keeps `body` under `key` for identity `id`, dropping older entries as needed; a
  // body that admits() refuses is not kept.
  void put(const std::string& key, const FileIdentity& id, CachedBody body);

  // The bytes of the bodies kept, and how many there are.
  [[nodiscard]] size_t bytes() const { return lru_.bytes(); }
  [[nodiscard]] size_t entries() const { return lru_.entries(); }

 private:
  // A body is charged its own size, nothing for its key or bookkeeping.
  struct BodyCharge {
    static size_t of(const std::string& /*key*/, const std::string& body) { return body.size(); }
  };

  const size_t maxFileBytes_;
  Clock& clock_;
  LruCache<BodyCharge> lru_;
};

}  // namespace http
