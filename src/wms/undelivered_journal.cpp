#include "wms/undelivered_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/json_string.h"
#include "core/local_time.h"

namespace {

// A file found replaced this many times in a row while being opened gives up.
constexpr int kMaxReopens = 100;
// Bytes copied per write when the journal or rejected.jsonl is rewritten.
constexpr size_t kCopyChunk = 256 * 1024;

Error ioError(std::string_view what, const std::string& path, int err) {
  return Error{fmt::format("{} {}: {}", what, path, errnoText(err)), ErrorKind::LocalIO};
}

// A descriptor opened through the seam and closed through it.
class SeamFd {
 public:
  SeamFd(JournalFiles& files, int fd) : files_(files), fd_(fd) {}
  ~SeamFd() {
    if (fd_ >= 0) files_.close(fd_);
  }
  SeamFd(SeamFd&& other) noexcept : files_(other.files_), fd_(std::exchange(other.fd_, -1)) {}
  SeamFd(const SeamFd&) = delete;
  SeamFd& operator=(const SeamFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  // Closes now: 0, or the errno value of a failed close.
  [[nodiscard]] int close() {
    const int rc = files_.close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  JournalFiles& files_;
  int fd_;
};

ReadAt readerOf(int fd) {
  return [fd](char* buffer, size_t size, uint64_t offset) {
    return ::pread(fd, buffer, size, static_cast<off_t>(offset));
  };
}

Status writeAllThrough(JournalFiles& files, int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = files.write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ioError("write", path, errno));
    if (n == 0) return std::unexpected(ioError("write", path, EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes the directory entries of `directory` durable (a new or renamed file in it).
Status syncDirectory(JournalFiles& files, const std::string& directory) {
  const std::string dir = directory.empty() ? "." : directory;
  SeamFd fd(files, files.open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(ioError("open", dir, errno));
  if (files.fsync(fd.get()) != 0) return std::unexpected(ioError("fsync", dir, errno));
  (void)fd.close();
  return {};
}

Status makeDirectory(const std::string& directory) {
  if (directory.empty()) return {};
  if (auto made = tryMakeDirectories(directory, 0755); !made) {
    return failf(ErrorKind::LocalIO, "create directory {}: {}", directory, errnoText(made.error().err));
  }
  return {};
}

// Opens `path` for appending, creating it when missing; `created` tells whether this
// call made it (its directory entry then still needs an fsync).
Result<int> openForAppend(JournalFiles& files, const std::string& path, mode_t mode, bool& created) {
  for (;;) {
    int fd = files.open(path, O_RDWR | O_APPEND | O_CLOEXEC, 0);
    if (fd >= 0 || errno != ENOENT) {
      if (fd < 0) return std::unexpected(ioError("open", path, errno));
      created = false;
      return fd;
    }
    fd = files.open(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (errno != EEXIST) return std::unexpected(ioError("open", path, errno));
  }
}

// How long a lock is waited for: as long as it takes (no clock), or until `until` on `clock`.
struct LockWait {
  Clock* clock = nullptr;
  Clock::MonoTime until{};
};

// The bounded wait of an append: kAppendLockWait from now.
LockWait appendWait(Clock& clock) { return LockWait{&clock, clock.monotonic() + kAppendLockWait}; }

Status lockFd(int fd, const std::string& path, const LockWait& wait = {}) {
  for (;;) {
    if (::flock(fd, wait.clock != nullptr ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || wait.clock == nullptr) return std::unexpected(ioError("lock", path, errno));
    if (wait.clock->monotonic() >= wait.until) {
      return failf(ErrorKind::LocalIO, "lock {}: still locked by another process after {} ms", path,
                   kAppendLockWait.count());
    }
    wait.clock->sleepFor(kAppendLockPoll);
  }
}

// Takes the exclusive lock of `fd`, the open file `path`; false when a replacement
// replaced or removed the file since it was opened (the caller opens it again).
Result<bool> lockCurrent(int fd, const std::string& path, const LockWait& wait = {}) {
  if (Status locked = lockFd(fd, path, wait); !locked) return std::unexpected(locked.error());
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0) return std::unexpected(ioError("lock", path, errno));
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(ioError("lock", path, errno));
  }
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The journal (or rejected.jsonl) opened read-only, locked when `lock`, or nothing when
// there is none.
Result<std::optional<UniqueFd>> openReading(const std::string& path, bool lock) {
  for (int attempt = 0; attempt < kMaxReopens; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) return std::optional<UniqueFd>();
      return std::unexpected(ioError("open", path, errno));
    }
    if (!lock) return std::optional<UniqueFd>(std::move(fd));
    const Result<bool> current = lockCurrent(fd.get(), path);
    if (!current) return std::unexpected(current.error());
    if (*current) return std::optional<UniqueFd>(std::move(fd));
  }
  return std::unexpected(Error{fmt::format("lock {}: replaced too often while opening", path), ErrorKind::LocalIO});
}

// A journal file opened for appending and locked.
struct AppendTarget {
  SeamFd fd;
  bool created = false;  // this open made the file
};

// Opens `path` for appending and locks it: the file the name stands for once the lock is
// held, so lines never go to a file that a rewrite has just replaced.
Result<AppendTarget> openAppendLocked(JournalFiles& files, const std::string& path, const LockWait& wait = {}) {
  for (int attempt = 0; attempt < kMaxReopens; ++attempt) {
    bool created = false;
    const Result<int> opened = openForAppend(files, path, kRecordFileMode, created);
    if (!opened) return std::unexpected(opened.error());
    SeamFd fd(files, *opened);
    const Result<bool> current = lockCurrent(fd.get(), path, wait);
    if (!current) return std::unexpected(current.error());
    if (*current) return AppendTarget{std::move(fd), created};
  }
  return failf(ErrorKind::LocalIO, "lock {}: replaced too often while opening", path);
}

uint64_t fileSize(const struct stat& st) { return static_cast<uint64_t>(st.st_size); }

int64_t modifiedNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
}

// The cursor file's bytes; nothing when there is no cursor file.
Result<std::optional<std::string>> readCursorBytes(const std::string& path, int fd = -1) {
  UniqueFd own;
  if (fd < 0) {
    own = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!own.valid()) {
      if (errno == ENOENT) return std::optional<std::string>();
      return std::unexpected(ioError("open", path, errno));
    }
    fd = own.get();
  }
  std::string bytes(kCursorFileSize, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ioError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  // An empty file is what a cursor file looks like before its first write.
  if (got == 0) return std::optional<std::string>();
  return std::optional<std::string>(std::move(bytes));
}

// Where the first pending entry of the journal (open as `fd`, `st`) starts, from the
// cursor file's bytes; `problem` says why the cursor was not taken as it stands.
struct Resolved {
  uint64_t offset = 0;
  uint64_t sequence = 0;  // of the cursor read (0: none)
  std::string problem;
  bool rewrite = false;  // the cursor file should be written with `offset`
};

Result<Resolved> resolveCursor(int fd, const struct stat& st, const std::optional<std::string>& bytes,
                               const std::string& path) {
  Resolved r;
  const uint64_t size = fileSize(st);
  if (!bytes) {
    // An earlier version kept no cursor: nothing was delivered yet.
    r.rewrite = size > 0;
    return r;
  }
  const std::optional<JournalCursor> cursor = decodeCursorFile(*bytes);
  if (!cursor) {
    r.problem = fmt::format("游标文件无法读取 ({} 字节), 从头开始", bytes->size());
    r.rewrite = true;
    return r;
  }
  r.sequence = cursor->sequence;
  if (cursor->inode != static_cast<uint64_t>(st.st_ino)) {
    // Left from the journal that a replacement took away: the new file starts pending.
    r.problem = "游标属于已被替换的记录文件, 从头开始";
    r.rewrite = true;
    return r;
  }
  if (cursor->offset > size) {
    r.problem = fmt::format("游标 {} 超出文件末尾 {}, 从头开始", cursor->offset, size);
    r.rewrite = true;
    return r;
  }
  const Result<uint64_t> start = lineStartAtOrBefore(readerOf(fd), cursor->offset, path);
  if (!start) return std::unexpected(start.error());
  r.offset = *start;
  if (*start != cursor->offset) {
    r.problem = fmt::format("游标 {} 指向一行的中间, 改为该行开头 {}", cursor->offset, *start);
    r.rewrite = true;
  }
  return r;
}

// Line feeds in [from, to) of `fd` that end an entry, by the rule the readers skip blank
// lines with (JournalEntryCounter), each line judged from its start.
Result<size_t> countEntryEnds(int fd, uint64_t from, uint64_t to, const std::string& path) {
  const Result<uint64_t> start = lineStartAtOrBefore(readerOf(fd), from, path);
  if (!start) return std::unexpected(start.error());
  JournalEntryCounter counter;
  std::string chunk(kCopyChunk, '\0');
  for (uint64_t at = *start; at < to;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), to - at));
    const ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ioError("read", path, errno));
    if (n == 0) break;
    counter.add(std::string_view(chunk.data(), static_cast<size_t>(n)));
    at += static_cast<uint64_t>(n);
  }
  return counter.entries();
}

// Copies [from, to) of `in` to the end of `out` through the seam.
Status copyRange(JournalFiles& files, int in, uint64_t from, uint64_t to, int out, const std::string& inPath,
                 const std::string& outPath) {
  std::string chunk(kCopyChunk, '\0');
  for (uint64_t at = from; at < to;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), to - at));
    const ssize_t n = ::pread(in, chunk.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ioError("read", inPath, errno));
    if (n == 0) return std::unexpected(ioError("read", inPath, EIO));
    if (Status w = writeAllThrough(files, out, std::string_view(chunk.data(), static_cast<size_t>(n)), outPath); !w) {
      return w;
    }
    at += static_cast<uint64_t>(n);
  }
  return {};
}

// Writes one slot (sequence % 2) to the open cursor file and syncs it.
Status writeCursorSlot(JournalFiles& files, int fd, const JournalCursor& cursor, const std::string& path) {
  const std::string slot = encodeCursorSlot(cursor);
  const off_t at = static_cast<off_t>((cursor.sequence % 2) * kCursorSlotSize);
  for (size_t done = 0; done < slot.size();) {
    const ssize_t n = files.pwrite(fd, slot.data() + done, slot.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ioError("write", path, errno));
    if (n == 0) return std::unexpected(ioError("write", path, EIO));
    done += static_cast<size_t>(n);
  }
  if (files.fsync(fd) != 0) return std::unexpected(ioError("fsync", path, errno));
  return {};
}

// Writes the cursor to the open cursor file and syncs it. A sequence past
// kLastCursorSequence starts the count again: first the older slot (odd, the one this write
// replaces anyway) as 1, then the newer one as 2. A crash in between leaves the newer slot
// as it was, so the cursor stays where it stood and at worst an entry is sent again.
Status writeCursor(JournalFiles& files, int fd, const JournalCursor& cursor, const std::string& path) {
  if (cursor.sequence <= kLastCursorSequence) return writeCursorSlot(files, fd, cursor, path);
  if (Status older = writeCursorSlot(files, fd, {1, cursor.inode, cursor.offset}, path); !older) return older;
  return writeCursorSlot(files, fd, {2, cursor.inode, cursor.offset}, path);
}

// The cursor file, opened (created when missing, its directory entry synced) and locked.
Result<int> openCursorLocked(JournalFiles& files, const std::string& path, const std::string& directory) {
  bool created = false;
  int fd = files.open(path, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0 && errno == ENOENT) {
    fd = files.open(path, O_RDWR | O_CREAT | O_CLOEXEC, kRecordFileMode);
    created = fd >= 0;
  }
  if (fd < 0) return std::unexpected(ioError("open", path, errno));
  if (Status locked = lockFd(fd, path); !locked) {
    files.close(fd);
    return std::unexpected(locked.error());
  }
  if (created) {
    if (Status synced = syncDirectory(files, directory); !synced) {
      files.close(fd);
      return std::unexpected(synced.error());
    }
  }
  return fd;
}

// The journal open as `fd` (`path`): its stat and where its cursor stands. The cursor
// file is read through `cursorFd` when it is open (and locked), by its path otherwise.
struct Position {
  struct stat st {};
  Resolved cursor;
};

// Where the cursor of the journal open as `fd` (`path`, `st`) stands.
Result<Resolved> findCursor(int fd, const struct stat& st, const std::string& path, const std::string& cursorPath,
                            int cursorFd = -1) {
  const auto bytes = readCursorBytes(cursorPath, cursorFd);
  if (!bytes) return std::unexpected(bytes.error());
  return resolveCursor(fd, st, *bytes, path);
}

Result<Position> locate(int fd, const std::string& path, const std::string& cursorPath, int cursorFd = -1) {
  Position p;
  if (::fstat(fd, &p.st) != 0) return std::unexpected(ioError("read", path, errno));
  Result<Resolved> resolved = findCursor(fd, p.st, path, cursorPath, cursorFd);
  if (!resolved) return std::unexpected(resolved.error());
  p.cursor = std::move(*resolved);
  return p;
}

// The journal or rejected.jsonl open for counting its records, as it stands: what the
// counts kept between calls are keyed on (inode, size, modification time).
struct CountedFile {
  UniqueFd fd;
  struct stat st {};
  uint64_t inode = 0, size = 0;
  int64_t modified = 0;
};

// Opens `path` for reading and takes its status; nothing when there is no such file.
Result<std::optional<CountedFile>> openForCounting(const std::string& path) {
  auto opened = openReading(path, false);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<CountedFile>();
  CountedFile file{.fd = std::move(**opened)};
  if (::fstat(file.fd.get(), &file.st) != 0) return std::unexpected(ioError("read", path, errno));
  file.inode = static_cast<uint64_t>(file.st.st_ino);
  file.size = fileSize(file.st);
  file.modified = modifiedNanos(file.st);
  return std::optional<CountedFile>(std::move(file));
}

// `counted` records ending in [from, file.size), plus one when the last byte of that range
// is not a line feed: a record still being written counts already, unless what there is
// of it is blank (the readers skip it).
size_t withRecordBeingWritten(const CountedFile& file, uint64_t from, size_t counted) {
  char last = '\n';
  if (file.size > from && ::pread(file.fd.get(), &last, 1, static_cast<off_t>(file.size - 1)) == 1 && last != '\n') {
    const Result<uint64_t> start = lineStartAtOrBefore(readerOf(file.fd.get()), file.size - 1, "journal");
    const auto line = readJournalLine(readerOf(file.fd.get()), std::max(from, start.value_or(from)), "journal");
    if (!line || !*line || (*line)->cut() || !isBlankJournalLine((*line)->text)) ++counted;
  }
  return counted;
}

// Opens the journal, takes the cursor file's lock and finds the cursor, then returns
// body(journal fd, cursor fd, position); `none` when there is no journal.
template <typename R, typename Body>
R withLockedCursor(JournalFiles& files, const std::string& path, const std::string& cursorPath,
                   const std::string& directory, R none, Body&& body) {
  auto journal = openReading(path, false);
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) return none;
  const Result<int> cursorOpened = openCursorLocked(files, cursorPath, directory);
  if (!cursorOpened) return std::unexpected(cursorOpened.error());
  SeamFd cursorFd(files, *cursorOpened);
  const int fd = (*journal)->get();
  const Result<Position> position = locate(fd, path, cursorPath, cursorFd.get());
  if (!position) return std::unexpected(position.error());
  return body(fd, cursorFd.get(), *position);
}

}  // namespace

UndeliveredJournal::UndeliveredJournal(std::string directory, JournalFiles& files, Clock& clock)
    : directory_(std::move(directory)),
      path_(joinPath(directory_, kUndeliveredJournalName)),
      rejectedPath_(joinPath(directory_, kRejectedJournalName)),
      cursorPath_(joinPath(directory_, kJournalCursorName)),
      files_(files),
      clock_(clock) {}

Status UndeliveredJournal::appendBytes(std::string_view held, std::string_view bytes) {
  if (Status made = makeDirectory(directory_); !made) return made;
  // Bounded: the station appends, and must not hang on a lock someone else keeps.
  auto target = openAppendLocked(files_, path_, appendWait(clock_));
  if (!target) return std::unexpected(target.error());
  SeamFd& fd = target->fd;
  const bool created = target->created;

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ioError("write", path_, errno));
  const off_t before = st.st_size;
  // A line cut short by a crash stays a line of its own instead of swallowing these.
  char last = '\n';
  const bool torn = before > 0 && ::pread(fd.get(), &last, 1, before - 1) == 1 && last != '\n';
  Status done = torn ? writeAllThrough(files_, fd.get(), "\n", path_) : Status{};
  if (done) done = writeAllThrough(files_, fd.get(), held, path_);
  if (done) done = writeAllThrough(files_, fd.get(), bytes, path_);
  if (done && files_.fsync(fd.get()) != 0) done = std::unexpected(ioError("fsync", path_, errno));
  if (done && created) done = syncDirectory(files_, directory_);
  if (!done) {
    // Nothing half-written stays behind: the held copy is written whole later.
    if (files_.ftruncate(fd.get(), before) == 0) (void)files_.fsync(fd.get());
    return done;
  }
  if (const int err = fd.close(); err != 0) return std::unexpected(ioError("write", path_, err));
  return {};
}

void UndeliveredJournal::forgetHeld() {
  held_.clear();
  heldLines_.clear();
  heldShown_.store(0);
}

Result<std::string> UndeliveredJournal::append(const UndeliveredReport& report) {
  const std::string line = undeliveredLine(report);
  MutexLock lock(mu_);
  const Status written = appendBytes(held_, line);
  if (written) {
    forgetHeld();
    return path_;
  }
  if (heldLines_.size() >= kMaxHeldReports) {
    return failf(ErrorKind::LocalIO, "{}, 内存暂存已满 ({} 条), 此条丢失", written.error().message,
                 heldLines_.size());
  }
  held_ += line;
  heldLines_.emplace_back(++lastSerial_, line.size());
  heldShown_.store(heldLines_.size());
  return failf(ErrorKind::LocalIO, "{}, 已暂存内存等待写入 (共 {} 条)", written.error().message, heldLines_.size());
}

Result<size_t> UndeliveredJournal::writeHeld() {
  MutexLock lock(mu_);
  if (heldLines_.empty()) return size_t{0};
  if (Status written = appendBytes(held_, ""); !written) return std::unexpected(written.error());
  const size_t n = heldLines_.size();
  forgetHeld();
  return n;
}

size_t UndeliveredJournal::heldCount() const { return heldShown_.load(); }

std::optional<HeldReport> UndeliveredJournal::oldestHeld() const {
  MutexLock lock(mu_);
  if (heldLines_.empty()) return std::nullopt;
  const auto [serial, length] = heldLines_.front();
  return HeldReport{serial, held_.substr(0, length - 1)};  // without its line feed
}

bool UndeliveredJournal::dropHeld(uint64_t serial) {
  MutexLock lock(mu_);
  if (heldLines_.empty() || heldLines_.front().first != serial) return false;
  held_.erase(0, heldLines_.front().second);
  heldLines_.pop_front();
  heldShown_.store(heldLines_.size());
  return true;
}

std::string UndeliveredJournal::heldLines() const {
  MutexLock lock(mu_);
  return held_;
}

Status UndeliveredJournal::appendLines(std::string_view lines) {
  MutexLock lock(mu_);
  return appendBytes("", lines);
}

Result<std::optional<JournalHead>> UndeliveredJournal::head() {
  using Answer = Result<std::optional<JournalHead>>;
  return withLockedCursor(files_, path_, cursorPath_, directory_, Answer(std::nullopt),
                          [this](int fd, int cursorFd, const Position& position) -> Answer {
                            const struct stat& st = position.st;
                            const Resolved* const resolved = &position.cursor;

                            JournalHead head;
                            head.inode = static_cast<uint64_t>(st.st_ino);
                            head.cursorAt = resolved->offset;
                            head.cursorNote = resolved->problem;
                            if (resolved->rewrite) {
                              // Written back at once, so a later replacement never meets a cursor of two files ago.
                              const JournalCursor fixed{resolved->sequence + 1, head.inode, resolved->offset};
                              if (Status w = writeCursor(files_, cursorFd, fixed, cursorPath_); !w)
                                return std::unexpected(w.error());
                            }
                            uint64_t at = resolved->offset;
                            for (;;) {
                              auto line = readJournalLine(readerOf(fd), at, path_);
                              if (!line) return std::unexpected(line.error());
                              if (!*line) return std::optional<JournalHead>();
                              if (!(*line)->complete) {
                                // Either an append in progress or a line cut by a crash: the lock tells them apart.
                                if (Status locked = lockFd(fd, path_); !locked) return std::unexpected(locked.error());
                                line = readJournalLine(readerOf(fd), at, path_);
                                ::flock(fd, LOCK_UN);
                                if (!line) return std::unexpected(line.error());
                                if (!*line) return std::optional<JournalHead>();
                              }
                              if ((*line)->complete && !(*line)->cut() && isBlankJournalLine((*line)->text)) {
                                at = (*line)->next;
                                continue;
                              }
                              head.line = std::move(**line);
                              return std::optional<JournalHead>(std::move(head));
                            }
                          });
}

Status UndeliveredJournal::advance(const JournalHead& head) {
  return withLockedCursor(
      files_, path_, cursorPath_, directory_, Status{},
      [this, &head](int fd, int cursorFd, const Position& position) -> Status {
        const struct stat& st = position.st;
        const Resolved* const resolved = &position.cursor;
        const uint64_t next = head.line.next;
        const uint64_t sequence = resolved->sequence + 1;
        // Someone else replaced the journal meanwhile: theirs stands.
        if (static_cast<uint64_t>(st.st_ino) != head.inode) return {};
        // A retry after a failed sync: the slot may be in memory only, so it is written again.
        if (resolved->offset == next) return writeCursor(files_, cursorFd, {sequence, head.inode, next}, cursorPath_);
        // Someone else moved the cursor meanwhile: theirs stands.
        if (resolved->offset != head.cursorAt) return {};
        const uint64_t size = fileSize(st);
        const bool done = next >= size;
        const bool compact = !done && next > kCompactAfterBytes && next > size / 2;
        if (done || compact) {
          // The new journal is complete and on disk before it takes the old one's name; a crash
          // before the cursor names it leaves a cursor of the old file, which counts as "from
          // the start" of the new one: exactly the entries still pending.
          const std::string tmp = path_ + ".tmp";
          SeamFd out(files_, files_.open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
          Status replaced;
          if (out.get() < 0) replaced = std::unexpected(ioError("open", tmp, errno));
          if (replaced) ::fchmod(out.get(), st.st_mode & 07777);  // the old journal's mode, whatever the umask
          // The bulk is copied before the lock, so appends wait only for the tail and the rename.
          if (replaced && compact) replaced = copyRange(files_, fd, next, size, out.get(), path_, tmp);
          bool swapped = false;
          if (replaced) {
            auto locked = openReading(path_, true);
            if (!locked) {
              replaced = std::unexpected(locked.error());
            } else if (*locked) {
              struct stat now {};
              if (::fstat((*locked)->get(), &now) == 0 && now.st_ino == st.st_ino && now.st_size >= st.st_size &&
                  (compact || now.st_size == st.st_size)) {
                replaced = copyRange(files_, fd, size, fileSize(now), out.get(), path_, tmp);
                if (replaced && files_.fsync(out.get()) != 0) replaced = std::unexpected(ioError("fsync", tmp, errno));
                if (replaced && files_.rename(tmp, path_) != 0)
                  replaced = std::unexpected(ioError("rename", tmp, errno));
                if (replaced) replaced = syncDirectory(files_, directory_);
                swapped = static_cast<bool>(replaced);
              }
            }
          }
          struct stat fresh {};
          if (swapped && ::fstat(out.get(), &fresh) == 0) {
            return writeCursor(files_, cursorFd, {sequence, static_cast<uint64_t>(fresh.st_ino), 0}, cursorPath_);
          }
          ::unlink(tmp.c_str());
          // Not replaced (appended to meanwhile, or the copy failed): the cursor moves as usual.
        }
        return writeCursor(files_, cursorFd, {sequence, head.inode, next}, cursorPath_);
      });
}

Status UndeliveredJournal::reject(std::string_view line, std::string_view reason, Clock::WallTime when) {
  if (Status made = makeDirectory(directory_); !made) return made;
  std::string record = R"({"time":")" + localTimeText(when) + R"(","reason":)";
  appendJsonString(record, reason);
  if (nlohmann::json::accept(line)) {
    // Valid JSON is kept as it stands; it holds no line feed (lines are split at them).
    record.append(R"(,"entry":)").append(line);
  } else {
    record.append(R"(,"line":)");
    appendJsonString(record, line);
  }
  record.append("}\n");

  auto target = openAppendLocked(files_, rejectedPath_);
  if (!target) return std::unexpected(target.error());
  SeamFd& fd = target->fd;
  if (Status written = writeAllThrough(files_, fd.get(), record, rejectedPath_); !written) return written;
  if (files_.fsync(fd.get()) != 0) return std::unexpected(ioError("fsync", rejectedPath_, errno));
  if (target->created) {
    if (Status synced = syncDirectory(files_, directory_); !synced) return synced;
  }
  if (const int err = fd.close(); err != 0) return std::unexpected(ioError("write", rejectedPath_, err));
  return {};
}

Result<JournalBacklog> UndeliveredJournal::backlog() const {
  const auto journal = openForCounting(path_);
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) return JournalBacklog{};
  const CountedFile& file = **journal;
  const int fd = file.fd.get();
  const Result<Resolved> cursor = findCursor(fd, file.st, path_, cursorPath_);
  if (!cursor) return std::unexpected(cursor.error());
  const uint64_t from = cursor->offset;
  const uint64_t size = file.size;

  size_t lines = 0;
  {
    MutexLock lock(countMu_);
    Counted& c = counted_;
    if (c.found && c.inode == file.inode && c.from == from && c.to == size && c.modified == file.modified) {
      return *c.found;
    }
    if (c.inode != file.inode || from < c.from || from > c.to || size < c.to) {
      const Result<size_t> all = countEntryEnds(fd, from, size, path_);
      if (!all) return std::unexpected(all.error());
      c = Counted{file.inode, from, size, *all, file.modified, std::nullopt};
    } else {
      const Result<size_t> gone = countEntryEnds(fd, c.from, from, path_);
      if (!gone) return std::unexpected(gone.error());
      const Result<size_t> added = countEntryEnds(fd, c.to, size, path_);
      if (!added) return std::unexpected(added.error());
      c = Counted{file.inode, from, size, c.lines - std::min(c.lines, *gone) + *added, file.modified, std::nullopt};
    }
    lines = c.lines;
  }
  lines = withRecordBeingWritten(file, from, lines);

  JournalBacklog backlog{lines, size - from, std::nullopt};
  for (uint64_t at = from; lines > 0;) {
    auto line = readJournalLine(readerOf(fd), at, path_);
    if (!line) return std::unexpected(line.error());
    if (!*line) break;
    if (!(*line)->cut() && isBlankJournalLine((*line)->text) && (*line)->complete) {
      at = (*line)->next;
      continue;
    }
    if (const Result<JournalEntry> first = parseUndeliveredLine((*line)->text); first) backlog.oldest = first->time;
    break;
  }
  MutexLock lock(countMu_);
  Counted& c = counted_;
  if (c.inode == file.inode && c.from == from && c.to == size && c.modified == file.modified) c.found = backlog;
  return backlog;
}

Result<size_t> UndeliveredJournal::rejectedEntries() const {
  const auto rejected = openForCounting(rejectedPath_);
  if (!rejected) return std::unexpected(rejected.error());
  if (!*rejected) return size_t{0};
  const CountedFile& file = **rejected;

  size_t lines = 0;
  {
    MutexLock lock(countMu_);
    CountedRecords& c = rejectedCounted_;
    if (!(c.valid && c.inode == file.inode && c.size == file.size && c.modified == file.modified)) {
      // Records are only appended to the file in place; any other change (retry-rejected,
      // an edit) gives it a new inode or shrinks it, and it is counted afresh.
      const bool grown = c.valid && c.inode == file.inode && file.size > c.size;
      const Result<size_t> counted = countEntryEnds(file.fd.get(), grown ? c.size : 0, file.size, rejectedPath_);
      if (!counted) return std::unexpected(counted.error());
      c = CountedRecords{true, file.inode, file.size, file.modified, (grown ? c.lines : 0) + *counted};
    }
    lines = c.lines;
  }
  return withRecordBeingWritten(file, 0, lines);
}

Result<JournalBacklog> refreshJournalGauges(const UndeliveredJournal& journal, Metrics& metrics) {
  Result<JournalBacklog> backlog = journal.backlog();
  if (backlog) {
    metrics.setJournalBacklog(static_cast<int64_t>(backlog->entries), static_cast<int64_t>(backlog->bytes),
                              backlog->oldest.value_or(Clock::WallTime{}));
  }
  if (const Result<size_t> rejected = journal.rejectedEntries(); rejected) {
    metrics.journalRejectedEntries.set(static_cast<int64_t>(*rejected));
  }
  metrics.journalHeldEntries.set(static_cast<int64_t>(journal.heldCount()));
  return backlog;
}

Status UndeliveredJournal::forEachPending(const std::function<bool(const JournalLine&)>& visit) const {
  auto journal = openReading(path_, false);
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) return {};
  const int fd = (*journal)->get();
  const Result<Position> position = locate(fd, path_, cursorPath_);
  if (!position) return std::unexpected(position.error());
  for (uint64_t at = position->cursor.offset;;) {
    auto line = readJournalLine(readerOf(fd), at, path_);
    if (!line) return std::unexpected(line.error());
    if (!*line) return {};
    at = (*line)->next;
    if (!(*line)->cut() && isBlankJournalLine((*line)->text)) continue;
    if (!visit(**line)) return {};
  }
}

std::optional<RejectedRecord> parseRejectedLine(std::string_view line) {
  nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  RejectedRecord record;
  if (const auto it = json.find("time"); it != json.end() && it->is_string()) record.time = it->get<std::string>();
  if (const auto it = json.find("reason"); it != json.end() && it->is_string()) {
    record.reason = it->get<std::string>();
  }
  // reject() writes the entry last and as it stood, so its bytes are the rest of the record.
  constexpr std::string_view kEntryKey = R"(,"entry":)";
  const size_t at = line.find(kEntryKey);
  if (json.contains("entry") && at != std::string_view::npos && line.ends_with('}')) {
    std::string entry(line.substr(at + kEntryKey.size(), line.size() - at - kEntryKey.size() - 1));
    if (parseUndeliveredLine(entry)) record.entry = std::move(entry);
  }
  return record;
}

Result<size_t> UndeliveredJournal::retryRejected(const RejectedChoice& choose) {
  auto opened = openReading(rejectedPath_, true);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return size_t{0};
  const int fd = (*opened)->get();
  const auto chosen = [&](const JournalLine& line) -> std::optional<std::string> {
    if (line.cut() || !line.complete) return std::nullopt;
    const std::optional<RejectedRecord> record = parseRejectedLine(line.text);
    if (!record || !record->entry || !choose(record->time, record->reason)) return std::nullopt;
    return record->entry;
  };

  // First into the journal, in batches, each on disk before the next is read.
  size_t moved = 0;
  std::string batch;
  const auto flush = [&]() -> Status {
    if (batch.empty()) return {};
    Status s = appendLines(batch);
    batch.clear();
    return s;
  };
  for (uint64_t at = 0;;) {
    auto line = readJournalLine(readerOf(fd), at, rejectedPath_);
    if (!line) return std::unexpected(line.error());
    if (!*line) break;
    at = (*line)->next;
    if (const auto entry = chosen(**line)) {
      batch.append(*entry).push_back('\n');
      ++moved;
      if (batch.size() >= kCopyChunk) {
        if (Status s = flush(); !s) return std::unexpected(s.error());
      }
    }
  }
  if (Status s = flush(); !s) return std::unexpected(s.error());
  if (moved == 0) return moved;

  // Then out of rejected.jsonl: a new file without them takes its name.
  const std::string tmp = rejectedPath_ + ".tmp";
  struct stat st {};
  const mode_t mode = ::fstat(fd, &st) == 0 ? (st.st_mode & 07777) : kRecordFileMode;
  SeamFd out(files_, files_.open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.get() < 0) return std::unexpected(ioError("open", tmp, errno));
  Status done;
  for (uint64_t at = 0; done;) {
    auto line = readJournalLine(readerOf(fd), at, rejectedPath_);
    if (!line) {
      done = std::unexpected(line.error());
      break;
    }
    if (!*line) break;
    if (!chosen(**line)) done = copyRange(files_, fd, at, (*line)->next, out.get(), rejectedPath_, tmp);
    at = (*line)->next;
  }
  if (done && files_.fsync(out.get()) != 0) done = std::unexpected(ioError("fsync", tmp, errno));
  if (done) {
    if (const int err = out.close(); err != 0) done = std::unexpected(ioError("write", tmp, err));
  }
  if (done && files_.rename(tmp, rejectedPath_) != 0) done = std::unexpected(ioError("rename", tmp, errno));
  if (done) done = syncDirectory(files_, directory_);
  if (!done) {
    ::unlink(tmp.c_str());
    return std::unexpected(done.error());
  }
  return moved;
}

Result<std::string> appendUndeliveredReport(const std::string& directory, const UndeliveredReport& report) {
  return UndeliveredJournal(directory).append(report);
}
