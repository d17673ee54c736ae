/*
 * Keeps thumbnails in a recency list indexed by path, under one mutex: hits move to the front,
 * inserts evict from the back.
 */
#include "http/thumb_cache.h"

#include <utility>

namespace http {

ThumbImage ThumbnailCache::find(const std::string& path, const ThumbSource& source) {
  MutexLock lock(mu_);
  const auto found = index_.find(path);
  if (found == index_.end()) return nullptr;
  const Lru::iterator it = found->second;
  if (it->source != source) {
    erase(it);  // the file was replaced or changed since
    return nullptr;
  }
  // Relinks the node without moving it, so the iterator in index_ stays valid.
  lru_.splice(lru_.begin(), lru_, it);
  return it->image;
}

void ThumbnailCache::insert(const std::string& path, const ThumbSource& source, ThumbImage image) {
  if (!image) return;
  MutexLock lock(mu_);
  if (const auto found = index_.find(path); found != index_.end()) erase(found->second);
  Entry entry{path, source, std::move(image)};
  const size_t charge = entry.charge();
  // The path's old entry is already gone here, so an oversized image leaves nothing cached.
  if (charge > maxBytes_) return;
  lru_.push_front(std::move(entry));
  index_.emplace(path, lru_.begin());
  // With 900 held, a charge of 300 and a bound of 1000, old entries go; the new one fits alone and
  // stays.
  bytes_ += charge;
  while (bytes_ > maxBytes_) erase(std::prev(lru_.end()));
}

// The caller holds mu_. The list node goes last because its path is the index key.
void ThumbnailCache::erase(Lru::iterator it) {
  bytes_ -= it->charge();
  index_.erase(it->path);
  lru_.erase(it);
}

size_t ThumbnailCache::bytes() const {
  MutexLock lock(mu_);
  return bytes_;
}

size_t ThumbnailCache::entries() const {
  MutexLock lock(mu_);
  return lru_.size();
}

}  // namespace http
