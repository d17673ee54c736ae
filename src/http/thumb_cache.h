// The bounded in-memory cache of thumbnails, least recently used out first (lru_cache.h).
//
// Entries are keyed by the photo's path and hold the identity of the file they were
// made from (device, inode, size, modification time in nanoseconds): a lookup whose
// file has a different identity finds nothing and drops the old entry, so a replaced
// photo is never answered with its predecessor's thumbnail. The bytes of all entries,
// with a small charge per entry for its path and bookkeeping, stay within the bound given
// at construction; an image larger than the bound is not kept. Images are shared and
// immutable, so a reader keeps its copy while the entry is evicted. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/lru_cache.h"

namespace http {

// The photo's identity as the thumbnail sees it: FileIdentity::of() without the change
// time (thumb_api.cpp), so a new owner or mode keeps the thumbnail and its tag.
using ThumbSource = FileIdentity;

using ThumbImage = std::shared_ptr<const std::string>;

// A thumbnail is charged its image, its path and kEntryOverhead for its bookkeeping.
struct ThumbCharge {
  static constexpr size_t kEntryOverhead = 128;
  static size_t of(const std::string& path, const std::string& image) {
    return path.size() + image.size() + kEntryOverhead;
  }
};

// find(path, source) and insert(path, source, image); maxBytes() is the bound.
class ThumbnailCache : public LruCache<ThumbCharge> {
 public:
  // Bytes charged per entry besides its image and path.
  static constexpr size_t kEntryOverhead = ThumbCharge::kEntryOverhead;

  explicit ThumbnailCache(size_t maxBytes) : LruCache(maxBytes) {}

  [[nodiscard]] size_t maxBytes() const { return capacityBytes(); }
};

}  // namespace http
