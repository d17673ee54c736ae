#include "http/body_cache.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace http {

namespace {

int64_t nanoseconds(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The first `size` bytes of `fd`; false when the file ended earlier or a read failed.
bool readWhole(int fd, std::string& out, size_t size) {
  out.resize(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

BodyCache::BodyCache(size_t capacityBytes, size_t maxFileBytes, Clock& clock)
    : maxFileBytes_(maxFileBytes), clock_(clock), lru_(capacityBytes) {}

CachedBody BodyCache::find(const std::string& key, const FileIdentity& id) { return lru_.find(key, id); }

CachedBody BodyCache::load(const std::string& key, int fd, const FileIdentity& id) {
  if (!admits(id.size)) return nullptr;
  // Taken before the first byte is read: a write from here on stamps the file with this
  // time or a later one, so a body read from a file stamped earlier matches its identity.
  const int64_t readStart = nanoseconds(clock_.fileTimeNow());
  auto bytes = std::make_shared<std::string>();
  if (!readWhole(fd, *bytes, static_cast<size_t>(id.size))) return nullptr;
  CachedBody body = std::move(bytes);
  if (id.mtimeNs < readStart) put(key, id, body);
  return body;
}

void BodyCache::put(const std::string& key, const FileIdentity& id, CachedBody body) {
  if (body == nullptr || !admits(body->size())) return;
  lru_.insert(key, id, std::move(body));
}

}  // namespace http
