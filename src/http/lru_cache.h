// A bounded in-memory cache of immutable byte strings, least recently used out first:
// the one cache logic behind the picture service's file bodies (body_cache.h) and
// thumbnails (thumb_cache.h).
//
// Entries are keyed by a name and remember the identity of the file their bytes were made
// from (FileIdentity): a lookup with another identity finds nothing and drops the old
// entry, so a replaced or changed file is never answered from old bytes.
// Each entry is charged `Charge::of(key, value)` bytes; the charges of all entries stay
// within the capacity given at construction, and a value whose charge alone exceeds it is
// not kept. Values are shared: one evicted while a reader still holds it lives on until
// the reader lets go. Thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/mutex.h"

namespace http {

// What distinguishes one version of a file from another, as far as fstat can tell.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileIdentity&) const = default;
  [[nodiscard]] static FileIdentity of(const struct stat& st) {
    const auto nanoseconds = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return FileIdentity{.dev = st.st_dev,
                        .ino = st.st_ino,
                        .size = static_cast<uint64_t>(st.st_size),
                        .mtimeNs = nanoseconds(st.st_mtim),
                        .ctimeNs = nanoseconds(st.st_ctim)};
  }
};

template <typename Charge>
class LruCache {
 public:
  using Value = std::shared_ptr<const std::string>;

  explicit LruCache(size_t capacityBytes) : capacityBytes_(capacityBytes) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value kept for `key` made from `id`, now the most recently used; nullptr when
  // there is none (an entry from another identity is dropped).
  [[nodiscard]] Value find(const std::string& key, const FileIdentity& id) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    const typename Lru::iterator it = found->second;
    if (it->id != id) {
      dropLocked(it);  // the file was replaced or changed since
      return nullptr;
    }
    lru_.splice(lru_.begin(), lru_, it);
    return it->value;
  }

  // Keeps `value` for `key` and `id`, replacing any entry of that key, and evicts the
  // least recently used entries beyond the capacity. A null value changes nothing; one
  // charged more than the whole capacity is not kept (the old entry of `key` is gone).
  void insert(const std::string& key, const FileIdentity& id, Value value) EXCLUDES(mu_) {
    if (!value) return;
    const size_t charge = Charge::of(key, *value);
    MutexLock lock(mu_);
    if (const auto found = index_.find(key); found != index_.end()) dropLocked(found->second);
    if (charge > capacityBytes_) return;
    while (!lru_.empty() && bytes_ + charge > capacityBytes_) dropLocked(std::prev(lru_.end()));
    lru_.push_front(Entry{key, id, std::move(value), charge});
    index_.emplace(key, lru_.begin());
    bytes_ += charge;
  }

  // The sum of the entries' charges.
  [[nodiscard]] size_t bytes() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return bytes_;
  }
  [[nodiscard]] size_t entries() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return lru_.size();
  }
  [[nodiscard]] size_t capacityBytes() const { return capacityBytes_; }

 private:
  struct Entry {
    std::string key;
    FileIdentity id;
    Value value;
    size_t charge = 0;
  };
  using Lru = std::list<Entry>;  // most recently used first

  void dropLocked(typename Lru::iterator it) REQUIRES(mu_) {
    bytes_ -= it->charge;
    index_.erase(it->key);
    lru_.erase(it);
  }

  const size_t capacityBytes_;
  mutable Mutex mu_;
  // Guarded by mu_: the entries in use order, their index by key, and their charges.
  Lru lru_ GUARDED_BY(mu_);
  std::unordered_map<std::string, typename Lru::iterator> index_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace http
