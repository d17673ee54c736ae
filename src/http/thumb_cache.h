// A bounded in-memory cache of thumbnails, least recently used out first.
//
// Entries are keyed by the photo's path and hold the identity of the file they were
// made from (device, inode, size, modification time in nanoseconds): a lookup whose
// file has a different identity finds nothing and drops the old entry, so a replaced
// photo is never answered with its predecessor's thumbnail. The bytes of all entries,
// with a small charge per entry for its bookkeeping, stay within the bound given at
// construction; an image larger than the bound is not kept. Images are shared and
// immutable, so a reader keeps its copy while the entry is evicted. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/mutex.h"

namespace http {

struct ThumbSource {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const ThumbSource&) const = default;
};

using ThumbImage = std::shared_ptr<const std::string>;

class ThumbnailCache {
 public:
  // Bytes charged per entry besides its image and path.
  static constexpr size_t kEntryOverhead = 128;

  explicit ThumbnailCache(size_t maxBytes) : maxBytes_(maxBytes) {}
  ThumbnailCache(const ThumbnailCache&) = delete;
  ThumbnailCache& operator=(const ThumbnailCache&) = delete;

  // The image kept for `path` made from `source`, now the most recently used; nullptr
  // when there is none (an entry from another identity of the file is dropped).
  [[nodiscard]] ThumbImage find(const std::string& path, const ThumbSource& source) EXCLUDES(mu_);
  // Keeps `image` for `path` and `source`, replacing any entry of that path, and
  // evicts the least recently used entries beyond the bound.
  void insert(const std::string& path, const ThumbSource& source, ThumbImage image) EXCLUDES(mu_);

  [[nodiscard]] size_t bytes() const EXCLUDES(mu_);
  [[nodiscard]] size_t entries() const EXCLUDES(mu_);
  [[nodiscard]] size_t maxBytes() const { return maxBytes_; }

 private:
  struct Entry {
    std::string path;
    ThumbSource source;
    ThumbImage image;
    [[nodiscard]] size_t charge() const { return path.size() + image->size() + kEntryOverhead; }
  };
  using Lru = std::list<Entry>;  // most recently used first

  void erase(Lru::iterator it) REQUIRES(mu_);

  const size_t maxBytes_;
  mutable Mutex mu_;
  // Guarded by mu_: the entries in use order, their index by path, and their charge.
  Lru lru_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Lru::iterator> index_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace http
