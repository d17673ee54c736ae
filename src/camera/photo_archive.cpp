#include "camera/photo_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include "core/duration_sum.h"
#include "core/fs.h"

namespace {

using std::chrono::seconds;

// "<op> <path>: <system text>".
std::string sysError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, errnoText(err));
}

// An open directory listing; closes it on every path.
class Directory {
 public:
  // Opens `path`; links along the path are followed.
  static Result<Directory> open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(ErrorKind::LocalIO, sysError("open", path, errno));
    return adopt(fd, path);
  }
  // Opens `path`, refusing a link as its last element.
  static Result<Directory> openNoFollow(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(ErrorKind::LocalIO, sysError("open", path, errno));
    return adopt(fd, path);
  }
  // Opens entry `name` of the directory `parent`, refusing a link; `path` names it in errors.
  static Result<Directory> openEntry(const Directory& parent, const char* name, const std::string& path) {
    const int fd = ::openat(parent.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(ErrorKind::LocalIO, sysError("open", path, errno));
    return adopt(fd, path);
  }

  Directory(Directory&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)), path_(std::move(other.path_)) {}
  Directory& operator=(Directory&&) = delete;
  ~Directory() {
    if (dir_ != nullptr) ::closedir(dir_);
  }

  [[nodiscard]] int fd() const { return ::dirfd(dir_); }

  // Calls fn(entry) for every entry but "." and "..", in the order the system gives.
  template <class Fn>
  Status forEach(Fn&& fn) {
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (e == nullptr) {
        if (errno != 0) return fail(ErrorKind::LocalIO, sysError("readdirent", path_, errno));
        return {};
      }
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      fn(*e);
    }
  }

  // The entry's own type (DT_*), a link never followed; DT_UNKNOWN when it cannot be read.
  [[nodiscard]] unsigned char typeOf(const dirent& e) const {
    if (e.d_type != DT_UNKNOWN) return e.d_type;
    struct stat st;
    if (::fstatat(fd(), e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    return IFTODT(st.st_mode);
  }

 private:
  Directory(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  static Result<Directory> adopt(int fd, const std::string& path) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      return fail(ErrorKind::LocalIO, sysError("open", path, err));
    }
    return Directory(dir, path);
  }

  DIR* dir_;
  std::string path_;
};

enum class Move { Done, TargetExists };

// How file systems say that they do not offer an operation at all (vfat and exFAT, some
// FUSE mounts), as opposed to refusing it for these files.
bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EPERM || err == EOPNOTSUPP; }

// Renames `from` to `to` unless `to` exists. File systems without RENAME_NOREPLACE get a
// hard link and an unlink instead, which refuses an existing target just the same; those
// without hard links either get a plain rename once the name is seen free. That check
// and the rename are two steps, which is safe because shots are serialized and nothing
// else in the process writes into the archive.
Result<Move> moveNoReplace(const FileOps& ops, const std::string& from, const std::string& to) {
  if (ops.renameNoReplace(from.c_str(), to.c_str()) == 0) return Move::Done;
  const int err = errno;
  if (err == EEXIST) return Move::TargetExists;
  if (!unsupported(err)) return failf(ErrorKind::LocalIO, "rename {} {}: {}", from, to, errnoText(err));
  if (ops.link(from.c_str(), to.c_str()) == 0) {
    // The photo is in the archive now; a copy left in the watch directory is removed by
    // the clean-up that follows.
    (void)::unlink(from.c_str());
    return Move::Done;
  }
  const int linkErr = errno;
  if (linkErr == EEXIST) return Move::TargetExists;
  if (!unsupported(linkErr)) return failf(ErrorKind::LocalIO, "link {} {}: {}", from, to, errnoText(linkErr));
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return Move::TargetExists;
  if (errno != ENOENT) return failf(ErrorKind::LocalIO, "lstat {}: {}", to, errnoText(errno));
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return failf(ErrorKind::LocalIO, "rename {} {}: {}", from, to, errnoText(errno));
  }
  return Move::Done;
}

// Whether `name` ends in ".jpg" in any letter case.
bool isJpegName(const char* name) {
  const size_t len = std::strlen(name);
  if (len < 4) return false;
  const char* s = name + len - 4;
  return s[0] == '.' && (s[1] | 0x20) == 'j' && (s[2] | 0x20) == 'p' && (s[3] | 0x20) == 'g';
}

Clock::WallTime modificationTime(const struct stat& st) {
  return Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
      seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Whole seconds from a setting, bounded so that nonsense values cannot overflow a time.
seconds settingSeconds(int64_t value) {
  constexpr int64_t kLimit = int64_t{1} << 32;  // about 136 years
  return seconds(std::clamp<int64_t>(value, -kLimit, kLimit));
}

constexpr size_t kMaxNameSuffix = 10000;

}  // namespace

FileOps FileOps::system() {
  return FileOps{
      .renameNoReplace = [](const char* from,
                            const char* to) { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE); },
      .link = [](const char* from, const char* to) { return ::link(from, to); },
  };
}

PhotoArchive::PhotoArchive(const CameraConfig& config, Logger& logger, Clock& clock, PickupHooks hooks)
    : config_(config), logger_(logger), clock_(clock), hooks_(std::move(hooks)) {
  if (!hooks_.fileOps.renameNoReplace || !hooks_.fileOps.link) hooks_.fileOps = FileOps::system();
}

std::chrono::nanoseconds longestPickup(const CameraConfig& config) {
  const int64_t wait = std::max(boundedSetting(config.WaitForFileSeconds), boundedSetting(config.WaitForFileTimeout));
  return seconds(wait) + kPickupScanPause;
}

Result<PickedPhoto> PhotoArchive::pollImageFile(const ShotStart& shotStart) {
  if (config_.WatchDirBase.empty()) return fail("未配置WatchDirBase");
  // The deadline is fixed before the first pause, so that pause counts against it.
  const Clock::MonoTime deadline = clock_.monotonic() + settingSeconds(config_.WaitForFileTimeout);
  clock_.sleepFor(std::max(settingSeconds(config_.WaitForFileSeconds), seconds(0)));

  const std::string& base = config_.WatchDirBase;
  const std::string& key = config_.WatchDirKey;
  for (;;) {
    // One scan: the watched sub-directories afresh, then the newest candidate across them.
    auto baseDir = Directory::open(base);
    if (!baseDir) return std::unexpected(wrapError("读取监控基目录失败", baseDir.error()));
    std::vector<std::string> names;
    auto listed = baseDir->forEach([&](const dirent& e) {
      if (std::string_view(e.d_name).find(key) == std::string_view::npos) return;
      if (baseDir->typeOf(e) == DT_DIR) names.emplace_back(e.d_name);
    });
    if (!listed) return std::unexpected(wrapError("读取监控基目录失败", listed.error()));
    if (names.empty()) return failf("未找到包含关键字\"{}\"的子目录", key);
    std::sort(names.begin(), names.end());

    PickedPhoto picked;
    picked.watchedDirs.reserve(names.size());
    for (const auto& name : names) picked.watchedDirs.push_back(joinClean(base, name));

    // The best candidate so far: newest; on equal times the one seen first in byte order.
    struct Best {
      size_t dir = 0;
      std::string name;
      Clock::WallTime time;
      bool found = false;
    } best;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& path = picked.watchedDirs[i];
      if (hooks_.beforeSubdirListing) hooks_.beforeSubdirListing(path);
      auto sub = Directory::openEntry(*baseDir, names[i].c_str(), path);
      if (!sub) {
        logger_.warnf("CameraClient.Shot 读取子目录失败，跳过: {} - {}", path, sub.error());
        continue;
      }
      const Best before = best;
      auto ok = sub->forEach([&](const dirent& e) {
        if (!isJpegName(e.d_name)) return;
        // Only regular files are photos: a link is never taken into the archive.
        if (e.d_type != DT_REG && e.d_type != DT_UNKNOWN) return;
        struct stat st;
        if (::fstatat(sub->fd(), e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        const Clock::WallTime time = modificationTime(st);
        if (time < shotStart.wall) return;
        // Sub-directories come in byte order, so an equal time from a later one never wins;
        // within one directory the system's order is not byte order, so names decide.
        if (!best.found || time > best.time || (time == best.time && best.dir == i && e.d_name < best.name)) {
          best.dir = i;
          best.name.assign(e.d_name);
          best.time = time;
          best.found = true;
        }
      });
      if (!ok) {
        // A listing that broke off counts as not read at all.
        best = before;
        logger_.warnf("CameraClient.Shot 读取子目录失败，跳过: {} - {}", path, ok.error());
      }
    }
    if (best.found) {
      logger_.infof("CameraClient.Shot 检测到照片文件: {}", best.name);
      picked.fileName = std::move(best.name);
      picked.directory = picked.watchedDirs[best.dir];
      return picked;
    }
    // A scan that ends at the deadline is the last one.
    if (clock_.monotonic() >= deadline) return fail("超时");
    logger_.infof("CameraClient.Shot 照片文件尚未生成，2秒后重试扫描...");
    clock_.sleepFor(kPickupScanPause);
  }
}

Result<std::string> PhotoArchive::savePhotoFile(const std::string& directory, const std::string& fileName,
                                                const std::vector<std::string>& watchedDirs) {
  // The local time of archiving, read once, names the day directory and the file.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(clock_.now()));
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return failf("创建目录失败: localtime: {}", errnoText(errno));
  char date[16];
  char time[16];
  std::strftime(date, sizeof date, "%Y%m%d", &local);
  std::strftime(time, sizeof time, "%H%M%S", &local);

  const std::string dayDir = joinClean(config_.DataDir, date);
  if (auto ok = makeDirectories(dayDir, 0755); !ok) return std::unexpected(wrapError("创建目录失败", ok.error()));

  const std::string source = joinClean(directory, fileName);
  std::string name = fmt::format("{}-{}.jpg", date, time);
  for (size_t suffix = 1;; ++suffix) {
    auto moved = moveNoReplace(hooks_.fileOps, source, joinClean(dayDir, name));
    if (!moved) return std::unexpected(wrapError("移动文件失败", moved.error()));
    if (*moved == Move::Done) break;
    // Never replace an archived photo: take the next free name of the same second.
    if (suffix > kMaxNameSuffix) return failf("移动文件失败: {}", sysError("rename", source, EEXIST));
    name = fmt::format("{}-{}-{}.jpg", date, time, suffix);
  }

  for (const auto& dir : watchedDirs) cleanupWatchDir(dir);
  return fmt::format("{}/{}", date, name);
}

void PhotoArchive::cleanupWatchDir(const std::string& directory) {
  auto dir = Directory::openNoFollow(directory);
  std::vector<std::string> names;
  Status listed = dir ? Status() : Status(std::unexpected(dir.error()));
  if (listed) {
    listed = dir->forEach([&](const dirent& e) {
      if (isJpegName(e.d_name) && dir->typeOf(e) != DT_DIR) names.emplace_back(e.d_name);
    });
  }
  if (!listed) {
    logger_.warnf("CameraClient.cleanupWatchDir 读取监控目录失败，跳过清理: {}", listed.error());
    return;
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = joinClean(directory, name);
    if (::unlinkat(dir->fd(), name.c_str(), 0) != 0) {
      logger_.warnf("CameraClient.cleanupWatchDir 清理旧照片失败: {} - {}", path, sysError("remove", path, errno));
      continue;
    }
    logger_.debugf("CameraClient.cleanupWatchDir 已清理旧照片: {}", path);
  }
}
