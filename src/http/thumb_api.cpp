#include "http/thumb_api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "http/gallery.h"
#include "http/path_clean.h"

namespace http {

namespace {

// Changes whenever thumbnails are made differently, so browsers drop the old ones.
constexpr uint64_t kThumbFormat = 1;

ThumbSource sourceOf(const struct stat& st) {
  ThumbSource source = FileIdentity::of(st);
  source.ctimeNs = 0;
  return source;
}

// A strong tag from the file's identity (FNV-1a over its fields): the same file gives
// the same tag, any replacement another, and device and inode numbers are not shown.
std::string entityTag(const ThumbSource& s) {
  uint64_t hash = 14695981039346656037ull;
  for (const uint64_t field : {static_cast<uint64_t>(s.dev), static_cast<uint64_t>(s.ino),
                               static_cast<uint64_t>(s.size), static_cast<uint64_t>(s.mtimeNs), kThumbFormat}) {
    for (int i = 0; i < 8; ++i) {
      hash ^= (field >> (8 * i)) & 0xff;
      hash *= 1099511628211ull;
    }
  }
  return fmt::format("\"t{:016x}\"", hash);
}

// Whether an If-None-Match list names `tag` (weak comparison) or is "*".
bool tagListMatches(std::string_view list, std::string_view tag) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == tag) return true;
  }
  return false;
}

// The whole file, up to `size` bytes (fewer when it shrank meanwhile); an error text
// when reading fails.
Result<std::string> readPhoto(int fd, uint64_t size) {
  std::string bytes(size, '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failf("read: {}", errnoText(errno));
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

ThumbImage shared(Result<std::string> bytes) {
  return bytes ? std::make_shared<const std::string>(std::move(*bytes)) : nullptr;
}

}  // namespace

ThumbService::ThumbService(size_t cacheBytes, ThumbLimits limits)
    : limits_(limits), placeholder_(shared(placeholderThumbnail())), cache_(cacheBytes) {}

bool ThumbService::isThumbPath(std::string_view rawPath) {
  const auto decoded = percentDecode(rawPath);
  return decoded && decoded->starts_with(kPrefix);
}

ThumbImage ThumbService::make(int fd, uint64_t size) {
  if (size > kMaxPhotoBytes) return placeholder_;
  // The slot is taken before the photo is read, so it bounds the photo bytes in memory
  // as well as the decoders.
  struct Slot {
    explicit Slot(std::counting_semaphore<kMaxDecodes>& s) : slots(s) { slots.acquire(); }
    ~Slot() { slots.release(); }
    std::counting_semaphore<kMaxDecodes>& slots;
  } slot(decodeSlots_);
  auto bytes = readPhoto(fd, size);
  if (!bytes) return nullptr;
  ThumbImage thumb = shared(makeThumbnail(*bytes, kThumbWidth, limits_));
  return thumb ? thumb : placeholder_;
}

StaticReply ThumbService::serve(const std::string& root, const StaticRequest& request) {
  auto clean = cleanRequestPath(request.rawPath);
  if (!clean) return errnoReply(ENOENT);  // a thumbnail path the static server would refuse
  // The archive path is what follows the prefix once the whole path is cleaned, so
  // "/api/v1/thumb/../x.jpg" names no photo rather than one outside the prefix.
  constexpr std::string_view kCleanPrefix = kPrefix.substr(1);
  if (!clean->relative.starts_with(kCleanPrefix) || clean->trailingSlash) return errnoReply(ENOENT);
  CleanPath photo{clean->relative.substr(kCleanPrefix.size()), false};
  if (!isPhotoName(photo.relative)) return errnoReply(ENOENT);
  auto opened = openEntry(root, photo, request.hidden);
  if (!opened) return std::move(opened.error());
  const struct stat& st = opened->st;
  if (!S_ISREG(st.st_mode)) return errnoReply(ENOENT);

  const ThumbSource source = sourceOf(st);
  StaticReply reply;
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.headers.emplace_back("ETag", entityTag(source));
  reply.headers.emplace_back("Last-Modified", formatHttpDate(st.st_mtim.tv_sec));
  bool notModified = false;
  if (!request.headers.ifNoneMatch.empty()) {
    notModified = tagListMatches(request.headers.ifNoneMatch, reply.headers[1].second);
  } else if (!request.headers.ifModifiedSince.empty()) {
    Conditionals since;
    since.ifModifiedSince = request.headers.ifModifiedSince;
    notModified = checkPreconditions(since, st.st_mtim.tv_sec) == Precondition::NotModified;
  }
  if (notModified) {
    reply.status = 304;
    return reply;
  }

  const std::string key = root + "/" + photo.relative;
  ThumbImage image = cache_.find(key, source);
  if (!image) {
    image = make(opened->fd.get(), static_cast<uint64_t>(st.st_size));
    if (!image) return errnoReply(EIO);
    cache_.insert(key, source, image);
  }
  reply.status = 200;
  reply.headers.emplace_back("Content-Type", "image/jpeg");
  reply.body = *image;
  return reply;
}

}  // namespace http
