#include "http/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "core/fs.h"
#include "http/gallery.h"
#include "http/path_clean.h"

namespace http {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

StaticReply textReply(int status, std::string body, std::string_view type = kPlainText) {
  StaticReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::string(type));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

StaticReply errnoReply(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case EXDEV:  // a symbolic link that leads outside the root
    case ELOOP:
    case ENAMETOOLONG: return textReply(404, "404 page not found\n");
    case EACCES:
    case EPERM: return textReply(403, "403 Forbidden\n");
    default: return textReply(500, "500 Internal Server Error\n");
  }
}

StaticReply redirectReply(std::string location, std::string_view rawQuery) {
  if (!rawQuery.empty()) location.append("?").append(rawQuery);
  StaticReply r = textReply(301, fmt::format("<a href=\"{}\">Moved Permanently</a>.\n", escapeHtml(location)),
                            "text/html; charset=utf-8");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Opens `relative` below the directory `rootFd` without leaving it, through ".." or a
// symbolic link; -1 with errno set on failure.
int openBeneath(int rootFd, const std::string& relative) {
  static std::atomic<bool> haveOpenat2{true};
  if (haveOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = kOpenFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    haveOpenat2.store(false, std::memory_order_relaxed);
  }
  // Kernels before 5.6: the cleaned path cannot climb through "..", and a final
  // symbolic link is refused.
  return ::openat(rootFd, relative.c_str(), kOpenFlags | O_NOFOLLOW);
}

// The root directory, kept open per thread to spare two system calls per request. It is
// opened again when a lookup below it finds nothing (the directory may have been created
// or replaced since) and after kRootReuse lookups, so that a directory replaced under
// the same name is picked up soon.
class RootCache {
 public:
  RootCache() = default;
  RootCache(const RootCache&) = delete;
  RootCache& operator=(const RootCache&) = delete;
  ~RootCache() { drop(); }

  // The open root, or -1 with errno set.
  int get(const std::string& root, bool fresh) {
    if (fd_ >= 0 && (fresh || path_ != root || ++uses_ > kRootReuse)) drop();
    if (fd_ < 0) {
      fd_ = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd_ < 0) return -1;
      path_ = root;
      uses_ = 0;
    }
    return fd_;
  }

 private:
  static constexpr unsigned kRootReuse = 1000;
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::string path_;
  unsigned uses_ = 0;
};

thread_local RootCache rootCache;

// Lists the directory itself only: its sub-directories are not opened, so the root
// with thousands of day directories costs one listing and one stat per entry.
StaticReply listingReply(UniqueFd dirFd, const std::string& relative, std::string_view rawQuery) {
  const std::optional<size_t> page = listingPage(rawQuery);
  if (!page) return textReply(400, "400 Bad Request: page is not a whole number from 1 on\n");
  DIR* dir = ::fdopendir(dirFd.get());
  if (dir == nullptr) return errnoReply(errno);
  (void)dirFd.release();  // the directory stream owns it now
  std::vector<ListingEntry> entries;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ListingEntry entry;
    entry.name = std::string(name);
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.isDir = S_ISDIR(st.st_mode);
      entry.size = static_cast<uint64_t>(st.st_size);
      entry.mtime = st.st_mtim.tv_sec;
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return textReply(200, renderListing(relative, std::move(entries), *page), "text/html; charset=utf-8");
}

std::string randomBoundary() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", engine(), engine());
}

StaticReply fileReply(UniqueFd file, const struct stat& st, std::string_view name, const Conditionals& headers) {
  const int64_t mtime = st.st_mtim.tv_sec;
  const auto size = static_cast<uint64_t>(st.st_size);
  const std::string type(contentTypeFor(name));
  StaticReply r;
  r.headers.emplace_back("Last-Modified", formatHttpDate(mtime));
  switch (checkPreconditions(headers, mtime)) {
    case Precondition::NotModified: r.status = 304; return r;
    case Precondition::Failed: {
      StaticReply failed = textReply(412, "412 Precondition Failed\n");
      return failed;
    }
    case Precondition::Proceed: break;
  }
  r.headers.emplace_back("Accept-Ranges", "bytes");
  RangePlan plan;
  if (ifRangeAllows(headers.ifRange, mtime)) plan = planRanges(headers.range, size);
  if (plan.kind == RangeKind::Unsatisfiable) {
    StaticReply refused = textReply(416, "416 Requested Range Not Satisfiable\n");
    refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return refused;
  }
  r.fileSize = size;
  if (plan.kind == RangeKind::Whole) {
    r.status = 200;
    r.headers.emplace_back("Content-Type", type);
    r.ranges = {ByteRange{0, size}};
  } else if (plan.ranges.size() == 1) {
    const ByteRange& range = plan.ranges.front();
    r.status = 206;
    r.headers.emplace_back("Content-Type", type);
    r.headers.emplace_back("Content-Range",
                           fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size));
    r.ranges = plan.ranges;
  } else {
    r.status = 206;
    r.boundary = randomBoundary();
    r.partType = type;
    r.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=" + r.boundary);
    r.ranges = std::move(plan.ranges);
  }
  r.file = file.release();
  return r;
}

}  // namespace

std::vector<BodyPiece> multipartBody(const std::vector<ByteRange>& ranges, uint64_t size, std::string_view boundary,
                                     std::string_view type) {
  std::vector<BodyPiece> pieces;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    BodyPiece head;
    head.text = fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", i == 0 ? "" : "\r\n",
                            boundary, type, r.start, r.start + r.length - 1, size);
    pieces.push_back(std::move(head));
    BodyPiece data;
    data.file = true;
    data.range = r;
    pieces.push_back(std::move(data));
  }
  BodyPiece tail;
  tail.text = fmt::format("\r\n--{}--\r\n", boundary);
  pieces.push_back(std::move(tail));
  return pieces;
}

StaticReply serveStatic(const std::string& root, const StaticRequest& request) {
  auto clean = cleanRequestPath(request.rawPath);
  if (!clean) return textReply(400, fmt::format("400 Bad Request: {}\n", clean.error().message));
  const std::string& relative = clean->relative;

  UniqueFd target;
  if (relative.empty()) {
    target = UniqueFd(::open(root.c_str(), kOpenFlags | O_DIRECTORY));
    if (target.get() < 0) return errnoReply(errno);
  } else {
    int rootFd = rootCache.get(root, false);
    if (rootFd < 0) return errnoReply(errno);
    target = UniqueFd(openBeneath(rootFd, relative));
    if (target.get() < 0 && errno == ENOENT) {
      rootFd = rootCache.get(root, true);
      if (rootFd < 0) return errnoReply(errno);
      target = UniqueFd(openBeneath(rootFd, relative));
    }
    if (target.get() < 0) return errnoReply(errno);
  }
  struct stat st {};
  if (::fstat(target.get(), &st) != 0) return errnoReply(errno);

  if (S_ISDIR(st.st_mode)) {
    if (!clean->trailingSlash) return redirectReply("/" + escapeUrlPath(relative) + "/", request.rawQuery);
    UniqueFd index(::openat(target.get(), "index.html", kOpenFlags | O_NOFOLLOW));
    struct stat indexStat {};
    if (index.get() >= 0 && ::fstat(index.get(), &indexStat) == 0 && S_ISREG(indexStat.st_mode)) {
      return fileReply(std::move(index), indexStat, "index.html", request.headers);
    }
    return listingReply(std::move(target), relative, request.rawQuery);
  }
  if (!S_ISREG(st.st_mode)) return errnoReply(ENOENT);
  if (clean->trailingSlash) return redirectReply("/" + escapeUrlPath(relative), request.rawQuery);
  return fileReply(std::move(target), st, relative, request.headers);
}

}  // namespace http
