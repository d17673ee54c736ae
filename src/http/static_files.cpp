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
#include <ctime>
#include <fstream>
#include <optional>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/mutex.h"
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

std::atomic<bool> haveOpenat2{true};

// Opens `relative` below the directory `rootFd` ("" for the directory itself) without
// leaving it and without following a symbolic link: a link on the way fails with ELOOP
// (openEntry then follows it by name); -1 with errno set on failure.
int openBeneath(int rootFd, const std::string& relative) {
  const char* path = relative.empty() ? "." : relative.c_str();
  if (haveOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = kOpenFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, rootFd, path, &how, sizeof how);
    // Kernels before 5.6 and sandboxes that forbid openat2 (EPERM) go element by element.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    haveOpenat2.store(false, std::memory_order_relaxed);
  }
  if (relative.empty()) return ::openat(rootFd, ".", kOpenFlags | O_DIRECTORY);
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
// with thousands of day directories costs one listing and one stat per entry. An entry
// is listed only when it would be served: hidden ones, and links that lead out of the
// root or to something hidden, are left out; a link is shown as what it leads to.
StaticReply listingReply(const std::string& root, UniqueFd dirFd, const std::string& relative,
                         std::string_view rawQuery, const HiddenEntries* hidden) {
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
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISLNK(st.st_mode)) {
      const CleanPath entryPath{relative.empty() ? std::string(name) : relative + "/" + std::string(name), false};
      auto opened = openEntry(root, entryPath, hidden);
      if (!opened) continue;
      st = opened->st;
    } else if (hidden != nullptr && hidden->hidesEntry(name, st)) {
      continue;
    }
    // Only files and directories are served.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    ListingEntry entry;
    entry.name = std::string(name);
    entry.isDir = S_ISDIR(st.st_mode);
    entry.size = static_cast<uint64_t>(st.st_size);
    entry.mtime = st.st_mtim.tv_sec;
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

// The canonical form of an existing path (links resolved); nullopt with errno set when it
// cannot be had.
std::optional<std::string> canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

bool strictlyBelow(const std::string& path, const std::string& dir);

// Where `relative` below `root` leads once its symbolic links are followed, as a path
// below the root without links ("" for the root itself); an errno value when it cannot be
// found or leads out of the root (EXDEV).
std::expected<std::string, int> resolveBelowRoot(const std::string& root, const std::string& relative) {
  const auto base = canonical(root);
  if (!base) return std::unexpected(errno);
  const auto full = canonical(root + "/" + relative);
  if (!full) return std::unexpected(errno);
  if (*full == *base) return std::string();
  if (!strictlyBelow(*full, *base)) return std::unexpected(EXDEV);
  return full->substr(*base == "/" ? 1 : base->size() + 1);
}

// The last element of a cleaned relative path.
std::string_view lastElement(std::string_view relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

bool isWordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A path made absolute against the working directory of now, so that later look-ups
// name the same file.
std::string absolutePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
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

// The regular files below the hidden trees, by device and inode, for recognising a second
// name of one of them. The list is made by walking the trees and kept while no directory
// in them changed: each look-up stats the directories (a few: the log directory and its
// events directory), and walks again when one of them was modified, replaced or is new
// enough that a change within the same clock tick could have gone unseen. Thread-safe.
class HiddenTreeFiles {
 public:
  explicit HiddenTreeFiles(std::vector<std::string> trees) : trees_(std::move(trees)) {}

  // Whether `id` is one of the files; also true when the trees hold too many entries to
  // list, which keeps the answer on the safe side.
  bool holds(FileId id) {
    MutexLock lock(mu_);
    if (!current()) walk();
    return overflow_ || std::binary_search(files_.begin(), files_.end(), id, before);
  }

 private:
  static constexpr size_t kMaxEntries = 100000;
  static constexpr int kMaxDepth = 16;

  struct Dir {
    std::string path;
    FileId id;
    timespec mtime{};
  };

  static bool before(const FileId& a, const FileId& b) { return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino; }

  bool current() REQUIRES(mu_) {
    if (!trusted_) return false;
    struct stat st {};
    for (const Dir& d : dirs_) {
      if (::stat(d.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || fileId(st) != d.id ||
          st.st_mtim.tv_sec != d.mtime.tv_sec || st.st_mtim.tv_nsec != d.mtime.tv_nsec) {
        return false;
      }
    }
    // A tree missing at the last walk may exist now.
    for (const std::string& t : trees_) {
      if (std::none_of(dirs_.begin(), dirs_.end(), [&](const Dir& d) { return d.path == t; }) &&
          ::stat(t.c_str(), &st) == 0) {
        return false;
      }
    }
    return true;
  }

  void walk() REQUIRES(mu_) {
    dirs_.clear();
    files_.clear();
    overflow_ = false;
    timespec start{};
    ::clock_gettime(CLOCK_REALTIME, &start);
    for (const std::string& t : trees_) walkDir(t, 0);
    std::sort(files_.begin(), files_.end(), before);
    // A directory modified in the last second may change again without its time
    // changing (the file system's clock is coarse): then the next look-up walks again.
    trusted_ = std::none_of(dirs_.begin(), dirs_.end(), [&](const Dir& d) { return d.mtime.tv_sec + 1 >= start.tv_sec; });
  }

  void walkDir(const std::string& path, int depth) REQUIRES(mu_) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth > 0 ? O_NOFOLLOW : 0)));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return;
    dirs_.push_back(Dir{path, fileId(st), st.st_mtim});
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return;
    (void)fd.release();
    std::vector<std::string> subdirs;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (files_.size() + dirs_.size() >= kMaxEntries) {
        overflow_ = true;
        break;
      }
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        subdirs.push_back(path + "/" + e->d_name);
      } else if (S_ISREG(st.st_mode)) {
        files_.push_back(fileId(st));
      }
    }
    ::closedir(dir);
    for (const std::string& sub : subdirs) {
      if (depth + 1 >= kMaxDepth) {
        overflow_ = true;
        return;
      }
      walkDir(sub, depth + 1);
    }
  }

  const std::vector<std::string> trees_;
  Mutex mu_;
  std::vector<Dir> dirs_ GUARDED_BY(mu_);
  std::vector<FileId> files_ GUARDED_BY(mu_);  // sorted
  bool overflow_ GUARDED_BY(mu_) = false;
  bool trusted_ GUARDED_BY(mu_) = false;
};

bool HiddenEntries::hidesFile(FileId id) const { return std::find(files.begin(), files.end(), id) != files.end(); }
bool HiddenEntries::hidesTree(FileId id) const { return std::find(trees.begin(), trees.end(), id) != trees.end(); }

bool isCopyName(std::string_view name, std::string_view base) {
  if (base.empty() || name.size() < base.size()) return false;
  for (size_t at = 0; at + base.size() <= name.size(); ++at) {
    bool same = true;
    for (size_t i = 0; i < base.size() && same; ++i) same = lowerAscii(name[at + i]) == lowerAscii(base[i]);
    if (!same) continue;
    const size_t end = at + base.size();
    if ((at == 0 || !isWordByte(name[at - 1])) && (end == name.size() || !isWordByte(name[end]))) return true;
  }
  return false;
}

bool HiddenEntries::hidesName(std::string_view name) const {
  return std::any_of(names.begin(), names.end(), [&](const std::string& base) { return isCopyName(name, base); });
}

bool HiddenEntries::hidesEntry(std::string_view name, const struct stat& st) const {
  const FileId id = fileId(st);
  if (hidesFile(id) || hidesTree(id) || hidesName(name)) return true;
  // One name only: the file is reachable by that name alone, which was checked above.
  if (!S_ISREG(st.st_mode) || st.st_nlink < 2) return false;
  struct stat now {};
  for (const std::string& path : filePaths) {
    if (::stat(path.c_str(), &now) == 0 && fileId(now) == id) return true;
  }
  return treeFiles != nullptr && treeFiles->holds(id);
}

HiddenEntries resolveHidden(const std::string& root, const std::vector<std::string>& files,
                            const std::vector<std::string>& trees) {
  HiddenEntries hidden;
  struct stat st {};
  auto addName = [&hidden](std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const std::string name(lastElement(path));
    if (!name.empty() && name != "." && name != ".." && name != "/" && !hidden.hidesName(name)) {
      hidden.names.push_back(name);
    }
  };
  for (const std::string& f : files) {
    if (::stat(f.c_str(), &st) == 0) hidden.files.push_back(fileId(st));
    hidden.filePaths.push_back(absolutePath(f));
    addName(f);
    if (const auto target = canonical(f)) addName(*target);
  }
  if (!trees.empty()) {
    std::vector<std::string> treePaths;
    for (const std::string& t : trees) treePaths.push_back(absolutePath(t));
    hidden.treeFiles = std::make_shared<HiddenTreeFiles>(std::move(treePaths));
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
  // The path as opened: the request's, or where its symbolic links lead.
  std::string resolved = clean.relative;
  UniqueFd target;
  if (resolved.empty()) {
    target = UniqueFd(::open(root.c_str(), kOpenFlags | O_DIRECTORY));
    if (target.get() < 0) return std::unexpected(errnoReply(errno));
  } else {
    int rootFd = rootCache.get(root, false);
    if (rootFd < 0) return std::unexpected(errnoReply(errno));
    target = UniqueFd(openBeneath(rootFd, resolved));
    if (target.get() < 0 && errno == ENOENT) {
      rootFd = rootCache.get(root, true);
      if (rootFd < 0) return std::unexpected(errnoReply(errno));
      target = UniqueFd(openBeneath(rootFd, resolved));
    }
    if (target.get() < 0 && errno == ELOOP && haveOpenat2.load(std::memory_order_relaxed)) {
      // A symbolic link on the way (rare in an archive): followed by name, then the path it
      // leads to is opened without links, so a link changed in between leads nowhere, and
      // the checks below see the entry's real name and the directories on its real way.
      auto below = resolveBelowRoot(root, resolved);
      if (!below) return std::unexpected(errnoReply(below.error()));
      resolved = std::move(*below);
      target = UniqueFd(openBeneath(rootFd, resolved));
    }
    if (target.get() < 0) return std::unexpected(errnoReply(errno));
  }
  struct stat st {};
  if (::fstat(target.get(), &st) != 0) return std::unexpected(errnoReply(errno));
  if (hidden != nullptr) {
    // Hidden entries answer like missing ones, so their presence is not given away.
    if (hidden->everything || hidden->hidesEntry(lastElement(resolved), st)) {
      return std::unexpected(errnoReply(ENOENT));
    }
    if (!hidden->trees.empty() && hidden->treesBelowRoot && !resolved.empty()) {
      const int rootFd = rootCache.get(root, false);
      if (rootFd < 0) return std::unexpected(errnoReply(errno));
      if (underHiddenTree(rootFd, resolved, *hidden)) return std::unexpected(errnoReply(ENOENT));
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
        (request.hidden == nullptr || !request.hidden->hidesEntry("index.html", indexStat))) {
      return fileReply(std::move(index), indexStat, relative + "/index.html", request.headers);
    }
    return listingReply(root, std::move(target), relative, request.rawQuery, request.hidden);
  }
  if (!S_ISREG(st.st_mode)) return errnoReply(ENOENT);
  if (clean->trailingSlash) return redirectReply("/" + escapeUrlPath(relative), request.rawQuery);
  return fileReply(std::move(target), st, relative, request.headers);
}

}  // namespace http
