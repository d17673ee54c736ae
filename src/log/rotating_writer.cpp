#include "log/rotating_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/fs.h"

namespace {

// How many following milliseconds a rotation tries when the backup name of this
// millisecond is already taken (two rotations within one millisecond).
constexpr int kBackupNameAttempts = 1000;

// "main.log" → "main" and ".log"; a name without an extension has an empty one.
std::string stemOf(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  return dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
}
std::string extOf(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : fileName.substr(dot);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Renames `from` to `to` unless `to` already exists. Returns 0 or an errno value.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot refuse to replace: look first, then rename.
  if (exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Status makeLogDirectory(const std::string& directory) { return makeDirectories(directory, 0755); }

RotatingWriter::RotatingWriter(RotatingWriterOptions options, Clock& clock)
    : options_(std::move(options)),
      path_(joinPath(options_.directory, options_.fileName)),
      stem_(stemOf(options_.fileName)),
      ext_(extOf(options_.fileName)),
      clock_(clock),
      retention_(RetentionSettings{.directory = options_.directory,
                                   .stem = stem_,
                                   .ext = ext_,
                                   .maxBackups = options_.maxBackups,
                                   .maxAge = options_.maxAge,
                                   .compress = options_.compress,
                                   .eventsDirectory = options_.eventsDirectory,
                                   .eventKeepDays = options_.eventKeepDays},
                 clock, options_.threadStarter) {}

RotatingWriter::~RotatingWriter() = default;

void RotatingWriter::requestRetention() {
  // Retention failures are not reported: a pass that could not start (no thread to be
  // had) is asked for again at the next opening or rotation, which finds the same files.
  (void)retention_.request();
}

Status RotatingWriter::write(std::string_view line) {
  MutexLock lock(mu_);
  const auto n = static_cast<int64_t>(line.size());
  if (n > options_.maxSize) return failf("write length {} exceeds maximum file size {}", n, options_.maxSize);
  if (!fd_.valid()) {
    if (auto opened = openExisting(line.size()); !opened) return opened;
  }
  if (size_ + n > options_.maxSize) {
    if (auto rotated = rotateLocked(); !rotated) return rotated;
  }
  // One write() per line; a regular file only writes less when the disk is full, and
  // then the next write() reports why. After a cut line the next one starts on a line of
  // its own, so only the cut line is lost and no two lines are glued together.
  std::string joined;
  if (cut_) {
    joined.reserve(line.size() + 1);
    joined.append(1, '\n').append(line);
    line = joined;
  }
  const int64_t before = size_;
  if (auto written = writeAll(fd_.get(), line); !written) {
    // Part of the line may be in the file: its size is the file's own.
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0) {
      size_ = st.st_size;
      if (size_ > before) cut_ = true;
    }
    return std::unexpected(wrapError(fmt::format("write {}", path_), written.error()));
  }
  cut_ = false;
  size_ += static_cast<int64_t>(line.size());
  return {};
}

// Whether the file at `path`, `size` bytes long, ends inside a line. The log is opened
// for writing only, so the last byte is read through a descriptor of its own.
static bool endsCut(const std::string& path, int64_t size) {
  if (size <= 0) return false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char last = '\n';
  return fd.valid() && ::pread(fd.get(), &last, 1, size - 1) == 1 && last != '\n';
}

Status RotatingWriter::rotate() {
  MutexLock lock(mu_);
  return rotateLocked();
}

Status RotatingWriter::openExisting(size_t incoming) {
  requestRetention();
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return rotateLocked();  // nothing to rename: just a new file
    return failf(ErrorKind::LocalIO, "error getting log file info: stat {}: {}", path_, errnoText(errno));
  }
  if (st.st_size + static_cast<int64_t>(incoming) >= options_.maxSize) return rotateLocked();
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) return rotateLocked();
  // A file left with a cut last line (a full disk, a crash in mid-write) gets the next
  // line on a line of its own.
  cut_ = endsCut(path_, st.st_size);
  fd_ = std::move(fd);
  size_ = st.st_size;
  return {};
}

Status RotatingWriter::rotateLocked() {
  fd_.reset();
  if (auto made = makeLogDirectory(options_.directory); !made) {
    return std::unexpected(wrapError("can't make directories for new logfile", made.error()));
  }

  mode_t mode = 0600;
  bool carryOwner = false;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    carryOwner = true;
    // The name carries the rotation time to the millisecond; should it (or its .gz)
    // exist already, the next free millisecond is taken so no backup is overwritten.
    const auto now = clock_.now();
    int err = EEXIST;
    std::string backup;
    for (int i = 0; i < kBackupNameAttempts && err == EEXIST; ++i) {
      backup = joinPath(options_.directory, backupFileName(stem_, ext_, now + std::chrono::milliseconds(i)));
      err = exists(backup + ".gz") ? EEXIST : renameNoReplace(path_, backup);
    }
    if (err != 0) {
      return failf(ErrorKind::LocalIO, "can't rename log file: rename {} {}: {}", path_, backup, errnoText(err));
    }
  }

  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode));
  if (!fd.valid()) return failf(ErrorKind::LocalIO, "can't open new logfile: open {}: {}", path_, errnoText(errno));
  if (carryOwner) {
    // open() applied the umask; the file that was rotated out sets the rule. Without
    // the privilege to set the owner the file stays ours, which still logs.
    (void)::fchmod(fd.get(), mode);
    (void)::fchown(fd.get(), st.st_uid, st.st_gid);
  }
  fd_ = std::move(fd);
  size_ = 0;
  cut_ = false;
  requestRetention();
  return {};
}
