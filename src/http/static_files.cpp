#include "http/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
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
  if (type.starts_with("text/html")) r.headers.emplace_back("Content-Security-Policy", std::string(kPagePolicy));
  return r;
}

FileId fileId(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

// Types a browser renders as a document or runs as a script.
bool isActiveType(std::string_view type) {
  for (std::string_view part : {"html", "xml", "javascript", "ecmascript"}) {
    if (type.find(part) != std::string_view::npos) return true;
  }
  return false;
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
    // Kernels before 5.6 and sandboxes that forbid openat2 (EPERM) go element by element.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    haveOpenat2.store(false, std::memory_order_relaxed);
  }
  return openBeneathStepwise(rootFd, relative);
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
StaticReply listingReply(UniqueFd dirFd, const std::string& relative, std::string_view rawQuery,
                         const HiddenEntries* hidden) {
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
      if (hidden != nullptr && (hidden->hidesFile(fileId(st)) || hidden->hidesTree(fileId(st)))) continue;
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

StaticReply fileReply(UniqueFd file, const struct stat& st, std::string key, const Conditionals& headers) {
  const std::string_view name = key;
  const int64_t mtime = st.st_mtim.tv_sec;
  const auto size = static_cast<uint64_t>(st.st_size);
  const std::string type(contentTypeFor(name));
  StaticReply r;
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (isActiveType(type)) r.headers.emplace_back("Content-Security-Policy", std::string(kActiveFilePolicy));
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
  r.identity = FileIdentity::of(st);
  r.cacheKey = std::move(key);
  return r;
}

// Whether a directory on the way from the root to `relative` (the root and the target
// themselves excluded) is a hidden tree.
bool underHiddenTree(int rootFd, const std::string& relative, const HiddenEntries& hidden) {
  for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
    struct stat st {};
    const std::string prefix = relative.substr(0, slash);
    if (::fstatat(rootFd, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && hidden.hidesTree(fileId(st))) return true;
  }
  return false;
}

// The canonical form of an existing path (links resolved); nullopt when it cannot be had.
std::optional<std::string> canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

bool strictlyBelow(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.starts_with(dir) && (dir == "/" || path[dir.size()] == '/');
}

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and backslash as
// three octal digits after a backslash.
std::string unescapeMountPath(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Whether a file system is mounted somewhere strictly below `dir` (canonical); true when
// the mount table cannot be read, which keeps the callers on the safe side.
bool mountBelow(const std::string& dir) {
  std::ifstream table("/proc/self/mountinfo");
  if (!table) return true;
  std::string line;
  while (std::getline(table, line)) {
    // Fields: mount id, parent id, major:minor, root, mount point, ...
    size_t start = 0;
    for (int field = 0; field < 4 && start != std::string::npos; ++field) {
      start = line.find(' ', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) return true;
    const size_t end = line.find(' ', start);
    if (strictlyBelow(unescapeMountPath(std::string_view(line).substr(start, end - start)), dir)) return true;
  }
  return false;
}

}  // namespace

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

bool HiddenEntries::hidesFile(FileId id) const { return std::find(files.begin(), files.end(), id) != files.end(); }
bool HiddenEntries::hidesTree(FileId id) const { return std::find(trees.begin(), trees.end(), id) != trees.end(); }

HiddenEntries resolveHidden(const std::string& root, const std::vector<std::string>& files,
                            const std::vector<std::string>& trees) {
  HiddenEntries hidden;
  struct stat st {};
  for (const std::string& f : files) {
    if (::stat(f.c_str(), &st) == 0) hidden.files.push_back(fileId(st));
  }
  for (const std::string& t : trees) {
    if (::stat(t.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) hidden.trees.push_back(fileId(st));
  }
  if (hidden.trees.empty()) return hidden;
  // A tree can show up below the root only if it lies there or something is mounted there;
  // otherwise requests need not look at the directories on their way.
  if (const auto canonicalRoot = canonical(root)) {
    bool below = mountBelow(*canonicalRoot);
    for (const std::string& t : trees) {
      const auto canonicalTree = canonical(t);
      below = below || !canonicalTree || strictlyBelow(*canonicalTree, *canonicalRoot);
    }
    hidden.treesBelowRoot = below;
  }
  // From the root up to "/", whose ".." is itself.
  UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  FileId previous{};
  while (dir.get() >= 0 && ::fstat(dir.get(), &st) == 0) {
    const FileId id = fileId(st);
    if (hidden.hidesTree(id)) {
      hidden.everything = true;
      break;
    }
    if (id == previous) break;
    previous = id;
    dir = UniqueFd(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return hidden;
}

int openBeneathStepwise(int rootFd, std::string_view relative) {
  UniqueFd dir;
  int at = rootFd;
  while (true) {
    const size_t slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    if (name.empty() || name == "." || name == "..") {
      errno = ENOENT;
      return -1;
    }
    if (slash == std::string_view::npos) return ::openat(at, name.c_str(), kOpenFlags | O_NOFOLLOW);
    // A link here fails with ENOTDIR or ELOOP instead of being followed.
    UniqueFd next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return -1;
    dir = std::move(next);
    at = dir.get();
    relative.remove_prefix(slash + 1);
  }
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

std::expected<OpenedEntry, StaticReply> openEntry(const std::string& root, const CleanPath& clean,
                                                 const HiddenEntries* hidden) {
  const std::string& relative = clean.relative;
  UniqueFd target;
  if (relative.empty()) {
    target = UniqueFd(::open(root.c_str(), kOpenFlags | O_DIRECTORY));
    if (target.get() < 0) return std::unexpected(errnoReply(errno));
  } else {
    int rootFd = rootCache.get(root, false);
    if (rootFd < 0) return std::unexpected(errnoReply(errno));
    target = UniqueFd(openBeneath(rootFd, relative));
    if (target.get() < 0 && errno == ENOENT) {
      rootFd = rootCache.get(root, true);
      if (rootFd < 0) return std::unexpected(errnoReply(errno));
      target = UniqueFd(openBeneath(rootFd, relative));
    }
    if (target.get() < 0) return std::unexpected(errnoReply(errno));
  }
  struct stat st {};
  if (::fstat(target.get(), &st) != 0) return std::unexpected(errnoReply(errno));
  if (hidden != nullptr) {
    // Hidden entries answer like missing ones, so their presence is not given away.
    if (hidden->everything || hidden->hidesFile(fileId(st)) || hidden->hidesTree(fileId(st))) {
      return std::unexpected(errnoReply(ENOENT));
    }
    if (!hidden->trees.empty() && hidden->treesBelowRoot && !relative.empty()) {
      const int rootFd = rootCache.get(root, false);
      if (rootFd < 0) return std::unexpected(errnoReply(errno));
      if (underHiddenTree(rootFd, relative, *hidden)) return std::unexpected(errnoReply(ENOENT));
    }
  }
  return OpenedEntry{std::move(target), st};
}

StaticReply serveStatic(const std::string& root, const StaticRequest& request) {
  auto clean = cleanRequestPath(request.rawPath);
  if (!clean) return textReply(400, fmt::format("400 Bad Request: {}\n", clean.error().message));
  const std::string& relative = clean->relative;
  auto opened = openEntry(root, *clean, request.hidden);
  if (!opened) return std::move(opened.error());
  UniqueFd target = std::move(opened->fd);
  const struct stat& st = opened->st;

  if (S_ISDIR(st.st_mode)) {
    if (!clean->trailingSlash) return redirectReply("/" + escapeUrlPath(relative) + "/", request.rawQuery);
    UniqueFd index(::openat(target.get(), "index.html", kOpenFlags | O_NOFOLLOW));
    struct stat indexStat {};
    if (index.get() >= 0 && ::fstat(index.get(), &indexStat) == 0 && S_ISREG(indexStat.st_mode) &&
        (request.hidden == nullptr || !request.hidden->hidesFile(fileId(indexStat)))) {
      return fileReply(std::move(index), indexStat, relative + "/index.html", request.headers);
    }
    return listingReply(std::move(target), relative, request.rawQuery, request.hidden);
  }
  if (!S_ISREG(st.st_mode)) return errnoReply(ENOENT);
  if (clean->trailingSlash) return redirectReply("/" + escapeUrlPath(relative), request.rawQuery);
  return fileReply(std::move(target), st, relative, request.headers);
}

}  // namespace http
