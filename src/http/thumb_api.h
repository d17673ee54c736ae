// GET /api/v1/thumb/<archive path>: a small JPEG of a photo of the archive, for the
// gallery grid.
//
// The archive path is cleaned and opened exactly as the static files are (openEntry),
// so a thumbnail never shows a file the static server refuses: what is 404 there is 404
// here. Only regular files named .jpg or .jpeg (any case) have thumbnails; others are
// 404. A photo that cannot be decoded (damaged, cut short, not really a JPEG, too
// large) gets a small grey placeholder with status 200, never an error page.
//
// Thumbnails are made on first request and kept in a ThumbnailCache keyed by the file's
// path and identity; the ETag is derived from that identity, so If-None-Match answers 304
// without decoding, and a replaced photo gets a new thumbnail and a new tag. At most
// kMaxDecodes photos are decoded at once, which bounds the decoders' memory; further
// requests for uncached photos wait for a slot. Thread-safe.
#pragma once

#include <cstddef>
#include <semaphore>
#include <string>
#include <string_view>

#include "http/static_files.h"
#include "http/thumb_cache.h"
#include "http/thumbnail.h"

namespace http {

class ThumbService {
 public:
  static constexpr std::string_view kPrefix = "/api/v1/thumb/";
  static constexpr size_t kDefaultCacheBytes = size_t{8} << 20;
  static constexpr std::ptrdiff_t kMaxDecodes = 2;
  // Photos larger than this are not read; they get the placeholder.
  static constexpr uint64_t kMaxPhotoBytes = uint64_t{64} << 20;

  explicit ThumbService(size_t cacheBytes = kDefaultCacheBytes, ThumbLimits limits = {});
  ThumbService(const ThumbService&) = delete;
  ThumbService& operator=(const ThumbService&) = delete;

  // Whether the path of a request target (percent escapes decoded) is below kPrefix.
  [[nodiscard]] static bool isThumbPath(std::string_view rawPath);

  // Answers a GET or HEAD whose isThumbPath() is true, for the archive under `root`
  // (absolute). Statuses: 200 (thumbnail or placeholder), 304, 403, 404 (also for a
  // path the static server refuses as malformed), 500 (the photo cannot be read).
  [[nodiscard]] StaticReply serve(const std::string& root, const StaticRequest& request);

  [[nodiscard]] const ThumbnailCache& cache() const { return cache_; }

 private:
  // The thumbnail of the open photo, or the placeholder; nullptr when it cannot be read.
  [[nodiscard]] ThumbImage make(int fd, uint64_t size);

  const ThumbLimits limits_;
  const ThumbImage placeholder_;
  ThumbnailCache cache_;
  std::counting_semaphore<kMaxDecodes> decodeSlots_{kMaxDecodes};
};

}  // namespace http
