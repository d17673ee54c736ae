/*
 * Turns directory listings of rotated logs into deletions and gzip runs on a worker thread. A
 * request sets pending_ and starts or wakes the worker; run() claims it through takeRequest() and
 * calls runPass(), which parses names, has planRetention() decide, then unlinks or gzips and
 * finally prunes the event day files. Age and order come from the local time in each name, so
 * backupFileName() and parseBackupFileName() must keep the same layout. mu_ guards only the flags
 * pending_ and running_, and no file work is done while it is held.
 */
#include "log/log_retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <system_error>
#include <utility>

#include "core/fs.h"

namespace {

// "YYYY-MM-DDThh-mm-ss.mmm"
constexpr size_t kStampLength = 23;
constexpr std::string_view kGzSuffix = ".gz";
constexpr size_t kCopyBlock = 128 * 1024;

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table; parseStamp() tests the month before the day
// for that reason.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads `width` decimal digits at `pos`; nothing if any of them is not a digit.
std::optional<int> digits(std::string_view text, size_t pos, size_t width) {
  // No bounds check here: the caller must have made sure that pos + width lies within the text.
  int value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The local time written in a backup stamp, or nothing for an impossible one.
std::optional<Clock::WallTime> parseStamp(std::string_view s) {
  // The length test comes first, so the fixed indexes here and in the digits() calls below stay in
  // range.
  if (s.size() != kStampLength || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' ||
      s[19] != '.') {
    return std::nullopt;
  }
  const auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  const auto millis = digits(s, 20, 3);
  if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
  // mktime would quietly normalise an impossible date, turning 02-30 into a day in March, so the
  // ranges are checked before it is called.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // Negative lets mktime work out whether daylight saving applied at that local time, which the
  // stamp does not record.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return Clock::WallTime(std::chrono::system_clock::from_time_t(t)) + std::chrono::milliseconds(*millis);
}

}  // namespace

std::string backupFileName(std::string_view stem, std::string_view ext, Clock::WallTime when) {
  const auto since = when.time_since_epoch();
  // floor, not a truncating cast, keeps the remainder within 0 to 999 ms even for a time before
  // the epoch; truncation would give negative milliseconds there.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  const std::time_t t = seconds.count();
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, ext);
}

std::optional<BackupFile> parseBackupFileName(std::string_view name, std::string_view stem, std::string_view ext) {
  BackupFile backup;
  // The whole entry name is kept, ".gz" included, because the pass later unlinks or compresses by
  // this name.
  backup.name = std::string(name);
  if (name.ends_with(kGzSuffix)) {
    backup.compressed = true;
    name.remove_suffix(kGzSuffix.size());
  }
  if (!name.starts_with(stem) || !name.ends_with(ext)) return std::nullopt;
  name.remove_prefix(stem.size());
  name.remove_suffix(ext.size());
  // What is left must be a dash and the 23-character stamp, 24 in all. For main.log nothing is
  // left, which is how the live file is turned away.
  if (name.size() != 1 + kStampLength || name[0] != '-') return std::nullopt;
  const auto time = parseStamp(name.substr(1));
  if (!time) return std::nullopt;
  backup.time = *time;
  return backup;
}

RetentionPlan planRetention(std::vector<BackupFile> backups, Clock::WallTime now, int maxBackups,
                            std::chrono::hours maxAge, bool compress) {
  // For equal times the name decides, which puts a plain file just before its .gz twin and makes
  // the plan independent of directory order.
  std::sort(backups.begin(), backups.end(), [](const BackupFile& a, const BackupFile& b) {
    return a.time != b.time ? a.time > b.time : a.name < b.name;
  });
  RetentionPlan plan;
  std::vector<const BackupFile*> kept;
  // Holds views into the names in `backups`, as `kept` holds pointers to its elements, so the
  // vector must not change after the sort.
  std::set<std::string_view> counted;
  for (const auto& b : backups) {
    std::string_view base = b.name;
    if (b.compressed) base.remove_suffix(kGzSuffix.size());
    counted.insert(base);
    // With maxBackups 2 and, newest first, A.log, A.log.gz, B.log and C.log, the set grows 1, 1,
    // 2, 3: only C.log goes, and the twin costs no slot.
    if (maxBackups > 0 && counted.size() > static_cast<size_t>(maxBackups)) {
      plan.remove.push_back(b.name);
    } else {
      kept.push_back(&b);
    }
  }
  const auto cutoff = now - maxAge;
  for (const BackupFile* b : kept) {
    // Strictly older: a backup stamped exactly at the cutoff stays. Files over the count limit are
    // not in `kept`, so no name is listed for removal twice.
    if (maxAge.count() > 0 && b->time < cutoff) {
      plan.remove.push_back(b->name);
    } else if (compress && !b->compressed) {
      plan.compress.push_back(b->name);
    }
  }
  return plan;
}

Status gzipFile(const std::string& source, const std::function<bool()>& cancelled) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return failf(ErrorKind::LocalIO, "open {}: {}", source, errnoText(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return failf(ErrorKind::LocalIO, "stat {}: {}", source, errnoText(errno));
  const std::string target = source + std::string(kGzSuffix);
  // O_TRUNC replaces a .gz left by an earlier run, and O_NOFOLLOW makes the open fail if the
  // target name is a symbolic link. Mode 0600 holds until the source's mode is copied below.
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) return failf(ErrorKind::LocalIO, "open {}: {}", target, errnoText(errno));
  // Give up on the whole file on the first problem: drop the partial .gz (the files
  // close on return).
  gzFile gz = nullptr;
  auto abandon = [&](Error error) -> Status {
    // The error text was built before this call, so the errno it reports cannot be changed by
    // gzclose or unlink.
    if (gz != nullptr) (void)gzclose(gz);
    ::unlink(target.c_str());
    return std::unexpected(std::move(error));
  };
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) {
    return abandon(Error{fmt::format("chmod {}: {}", target, errnoText(errno)), ErrorKind::LocalIO});
  }
  // Without the privilege to give the file away it keeps our owner; the backup is still
  // worth keeping, so that is not a failure.
  (void)::fchown(out.get(), st.st_uid, st.st_gid);
  // `out` gives up the descriptor only once gzdopen has succeeded: on failure `out` still closes
  // it, on success gzclose does, so it is closed exactly once.
  gz = gzdopen(out.get(), "wb");
  if (gz == nullptr) return abandon(Error{fmt::format("gzip {}: out of memory", target)});
  (void)out.release();  // gzclose closes it
  (void)gzbuffer(gz, kCopyBlock);
  std::vector<char> block(kCopyBlock);
  for (;;) {
    // Polled before each block of at most 128 KiB, so a stopping worker need not finish a large
    // file. An empty function means the work cannot be cancelled.
    if (cancelled && cancelled()) return abandon(Error{"cancelled"});
    const ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(Error{fmt::format("read {}: {}", source, errnoText(errno)), ErrorKind::LocalIO});
    }
    if (n == 0) break;
    // gzwrite returns the uncompressed bytes it took, 0 on error. Both casts fit, as n is at most
    // 131072.
    if (gzwrite(gz, block.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int zerr = Z_OK;
      const char* text = gzerror(gz, &zerr);
      // Z_ERRNO means that the file system failed, not zlib, so the cause is in errno.
      if (zerr == Z_ERRNO) text = strerror(errno);
      return abandon(Error{fmt::format("write {}: {}", target, text), ErrorKind::LocalIO});
    }
  }
  // gzclose writes out the remaining compressed data and the trailer, so a full disk may show up
  // only here. The source is therefore deleted only after Z_OK.
  const int closed = gzclose(std::exchange(gz, nullptr));
  in.reset();
  if (closed != Z_OK) {
    const std::string cause = closed == Z_ERRNO ? errnoText(errno) : fmt::format("zlib error {}", closed);
    ::unlink(target.c_str());
    return failf(ErrorKind::LocalIO, "write {}: {}", target, cause);
  }
  // If this fails, the finished .gz stays beside its source. planRetention() counts the two as one
  // backup, and a later pass that compresses the source overwrites the .gz.
  if (::unlink(source.c_str()) != 0) return failf(ErrorKind::LocalIO, "remove {}: {}", source, errnoText(errno));
  return {};
}

std::vector<std::string> expiredEventFiles(const std::vector<std::string>& names, Clock::WallTime now,
                                           int64_t keepDays) {
  std::vector<std::string> expired;
  if (keepDays < 1) return expired;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Whole calendar days are subtracted from the local date, so neither the time of day nor a 23 or
  // 25 hour day shifts the limit.
  const std::chrono::sys_days today{std::chrono::year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday};
  const std::chrono::sys_days oldestKept = today - std::chrono::days{keepDays};
  constexpr std::string_view kSuffix = ".jsonl";
  for (const std::string& name : names) {
    // The exact length, 14, also guarantees the eight characters read below.
    if (name.size() != 8 + kSuffix.size() || !name.ends_with(kSuffix)) continue;
    if (!std::all_of(name.begin(), name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; })) continue;
    int number = 0;
    std::from_chars(name.data(), name.data() + 8, number);
    // 20261116 splits into 20261116 / 10000 = 2026, / 100 % 100 = 11 and % 100 = 16.
    const std::chrono::year_month_day date{std::chrono::year{number / 10000},
                                           std::chrono::month{static_cast<unsigned>(number / 100 % 100)},
                                           std::chrono::day{static_cast<unsigned>(number % 100)}};
    // ok() goes first so that digits which form no real date, such as 20260231, are left alone
    // instead of being converted to some other day.
    if (date.ok() && std::chrono::sys_days{date} < oldestKept) expired.push_back(name);
  }
  return expired;
}

BackupRetention::BackupRetention(RetentionSettings settings, Clock& clock, ThreadStarter starter)
    : settings_(std::move(settings)), clock_(clock), worker_(clock, "start the log retention thread", std::move(starter), "log retention") {}

BackupRetention::~BackupRetention() {
  // The worker is stopped before the flag is cleared, so no pass is using the members from here
  // on; a request not yet taken is dropped.
  worker_.stop();
  MutexLock lock(mu_);
  pending_ = false;
  idle_.notifyAll();
}

Status BackupRetention::request() {
  if (worker_.stopping()) return {};
  {
    MutexLock lock(mu_);
    if (pending_) return {};
    // Set before the worker is woken or started, so that it finds the request when it looks. Until
    // takeRequest() clears it, further requests fold into this one.
    pending_ = true;
  }
  if (worker_.running()) {
    worker_.wake();
    return {};
  }
  // No thread to be had right now: this pass is skipped and a later request tries again.
  Status started = worker_.start([this] { run(); });
  // Without this reset pending_ would stay true with no thread to clear it, and each later request
  // would return early as a duplicate.
  if (!started) {
    MutexLock lock(mu_);
    pending_ = false;
    idle_.notifyAll();
  }
  return started;
}

bool BackupRetention::waitIdle(std::chrono::milliseconds timeout) {
  // Measured on the real clock rather than clock_, so the timeout passes even when clock_ is a
  // fake that stands still.
  const auto deadline = Clock::real().monotonic() + timeout;
  MutexLock lock(mu_);
  while (pending_ || running_) {
    if (!idle_.waitUntil(mu_, deadline)) return !pending_ && !running_;
  }
  return true;
}

bool BackupRetention::takeRequest() {
  MutexLock lock(mu_);
  if (!pending_) return false;
  // Both flags change under one lock, so waitIdle() cannot catch a moment between request and pass
  // in which the worker looks idle.
  pending_ = false;
  running_ = true;
  return true;
}

void BackupRetention::run() {
  while (!worker_.stopping()) {
    if (!takeRequest()) {
      if (!worker_.wait()) return;
      continue;
    }
    runPass();
    MutexLock lock(mu_);
    running_ = false;
    // A request that arrived during the pass is still pending, so waiters are left asleep until
    // the pass that serves it is done.
    if (!pending_) idle_.notifyAll();
  }
}

void BackupRetention::runPass() {
  DIR* dir = ::opendir(settings_.directory.c_str());
  if (dir == nullptr) return;
  std::vector<BackupFile> found;
  while (const dirent* entry = ::readdir(dir)) {
    // The parsed backup holds its own copy of the name, since the next readdir may overwrite the
    // entry. Files are changed only after the listing is closed.
    auto backup = parseBackupFileName(entry->d_name, settings_.stem, settings_.ext);
    if (!backup) continue;
    bool isDirectory = entry->d_type == DT_DIR;
    // Some file systems do not report the type, so it is looked up, without following a symbolic
    // link. An entry that vanished meanwhile is skipped.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      isDirectory = S_ISDIR(st.st_mode);
    }
    if (!isDirectory) found.push_back(std::move(*backup));
  }
  ::closedir(dir);

  const RetentionPlan plan =
      planRetention(std::move(found), clock_.now(), settings_.maxBackups, settings_.maxAge, settings_.compress);
  // Failures here are not reported: whatever stays is looked at again by the next pass.
  for (const auto& name : plan.remove) {
    if (worker_.stopping()) return;
    ::unlink(joinPath(settings_.directory, name).c_str());
  }
  // Compression comes after the deletions, so the space they free is available while a .gz and its
  // source exist side by side.
  for (const auto& name : plan.compress) {
    if (worker_.stopping()) return;
    (void)gzipFile(joinPath(settings_.directory, name), [this] { return worker_.stopping(); });
  }
  removeExpiredEvents();
}

void BackupRetention::removeExpiredEvents() {
  if (settings_.eventsDirectory.empty() || settings_.eventKeepDays < 1) return;
  DIR* dir = ::opendir(settings_.eventsDirectory.c_str());
  if (dir == nullptr) return;  // no records written yet
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    // Entries of unknown type are let through without a stat: the name filter follows, and unlink
    // does not remove a directory.
    if (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  // Failures are not reported: a file that stays is looked at again by the next pass.
  for (const auto& name : expiredEventFiles(names, clock_.now(), settings_.eventKeepDays)) {
    if (worker_.stopping()) return;
    ::unlink(joinPath(settings_.eventsDirectory, name).c_str());
  }
}
