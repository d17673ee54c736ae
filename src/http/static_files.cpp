#include "http/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "http/gallery.h"
#include "http/path_clean.h"

namespace http {

namespace {

// More ranges than this in one request are not worth a multipart answer; the file is
// sent whole instead (as when the ranges add up to more than the file).
constexpr size_t kMaxRanges = 100;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decimal digits only; values past uint64 saturate (they are past any file's end).
std::optional<uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      value = std::numeric_limits<uint64_t>::max();
    } else {
      value = value * 10 + digit;
    }
  }
  return value;
}

// Owns a file descriptor until released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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
StaticReply listingReply(Fd dirFd, const std::string& relative, std::string_view rawQuery) {
  const std::optional<size_t> page = listingPage(rawQuery);
  if (!page) return textReply(400, "400 Bad Request: page is not a whole number from 1 on\n");
  DIR* dir = ::fdopendir(dirFd.get());
  if (dir == nullptr) return errnoReply(errno);
  dirFd.release();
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

StaticReply fileReply(Fd file, const struct stat& st, std::string_view name, const Conditionals& headers) {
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

RangePlan planRanges(std::string_view header, uint64_t size) {
  RangePlan whole;
  if (header.empty()) return whole;
  const size_t eq = header.find('=');
  if (eq == std::string_view::npos || !equalNoCase(trim(header.substr(0, eq)), "bytes")) return whole;
  std::string_view rest = header.substr(eq + 1);
  std::vector<ByteRange> ranges;
  size_t elements = 0;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view element = trim(rest.substr(0, comma));
    if (!element.empty()) {
      if (++elements > kMaxRanges) return whole;
      const size_t dash = element.find('-');
      if (dash == std::string_view::npos) return whole;
      const std::string_view first = trim(element.substr(0, dash));
      const std::string_view last = trim(element.substr(dash + 1));
      if (first.empty()) {
        const auto n = parseDigits(last);
        if (!n) return whole;
        if (*n > 0 && size > 0) {
          const uint64_t length = std::min(*n, size);
          ranges.push_back({size - length, length});
        }
      } else {
        const auto start = parseDigits(first);
        if (!start) return whole;
        std::optional<uint64_t> end;
        if (!last.empty()) {
          end = parseDigits(last);
          if (!end || *end < *start) return whole;
        }
        if (*start < size) {
          const uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
          ranges.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (elements == 0) return whole;
  if (ranges.empty()) return {RangeKind::Unsatisfiable, {}};
  // Overlapping ranges could multiply the bytes sent; the whole file is cheaper.
  uint64_t sum = 0;
  for (const ByteRange& r : ranges) sum += r.length;
  if (sum > size) return whole;
  return {RangeKind::Partial, std::move(ranges)};
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  const std::string s(trim(text));
  // IMF-fixdate, the obsolete RFC 850 form, and asctime's form. The process runs in the
  // "C" locale, so day and month names are English.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

std::string formatHttpDate(int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view contentTypeFor(std::string_view fileName) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"log", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"mp4", "video/mp4"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
  };
  const size_t dot = fileName.rfind('.');
  const size_t slash = fileName.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = fileName.substr(dot + 1);
    for (const auto& [e, type] : kTypes) {
      if (equalNoCase(ext, e)) return type;
    }
  }
  return "application/octet-stream";
}

namespace {

// True when the comma-separated entity-tag list is "*".
bool isStar(std::string_view list) { return trim(list) == "*"; }

}  // namespace

Precondition checkPreconditions(const Conditionals& h, int64_t mtime) {
  if (!h.ifMatch.empty()) {
    if (!isStar(h.ifMatch)) return Precondition::Failed;
  } else if (!h.ifUnmodifiedSince.empty()) {
    const auto since = parseHttpDate(h.ifUnmodifiedSince);
    if (since && mtime > *since) return Precondition::Failed;
  }
  if (!h.ifNoneMatch.empty()) {
    return isStar(h.ifNoneMatch) ? Precondition::NotModified : Precondition::Proceed;
  }
  if (!h.ifModifiedSince.empty()) {
    const auto since = parseHttpDate(h.ifModifiedSince);
    if (since && mtime <= *since) return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

bool ifRangeAllows(std::string_view ifRange, int64_t mtime) {
  ifRange = trim(ifRange);
  if (ifRange.empty()) return true;
  if (ifRange.starts_with('"') || ifRange.starts_with("W/")) return false;  // no entity tags here
  const auto date = parseHttpDate(ifRange);
  return date && *date == mtime;
}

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

  Fd target;
  if (relative.empty()) {
    target = Fd(::open(root.c_str(), kOpenFlags | O_DIRECTORY));
    if (target.get() < 0) return errnoReply(errno);
  } else {
    int rootFd = rootCache.get(root, false);
    if (rootFd < 0) return errnoReply(errno);
    target = Fd(openBeneath(rootFd, relative));
    if (target.get() < 0 && errno == ENOENT) {
      rootFd = rootCache.get(root, true);
      if (rootFd < 0) return errnoReply(errno);
      target = Fd(openBeneath(rootFd, relative));
    }
    if (target.get() < 0) return errnoReply(errno);
  }
  struct stat st {};
  if (::fstat(target.get(), &st) != 0) return errnoReply(errno);

  if (S_ISDIR(st.st_mode)) {
    if (!clean->trailingSlash) return redirectReply("/" + escapeUrlPath(relative) + "/", request.rawQuery);
    Fd index(::openat(target.get(), "index.html", kOpenFlags | O_NOFOLLOW));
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
