#include "wms/undelivered_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/json_reading.h"
#include "core/json_string.h"
#include "core/local_time.h"

namespace {

// A rewrite that finds the journal replaced this many times in a row gives up.
constexpr int kMaxReopens = 100;

// "YYYY-MM-DD hh:mm:ss" in local time; nothing for any other text.
std::optional<Clock::WallTime> parseLocalTime(std::string_view text) {
  std::tm tm{};
  char tail = 0;
  const std::string copy(text);
  if (text.size() != 19 || std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                       &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &tail) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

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

// Takes the exclusive lock of `fd`, the open journal `path`; false when a rewrite
// replaced or removed the file since it was opened (the caller opens it again).
Result<bool> lockCurrent(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(ioError("lock", path, errno));
  }
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0) return std::unexpected(ioError("lock", path, errno));
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(ioError("lock", path, errno));
  }
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

Result<std::string> readAll(int fd, const std::string& path) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ioError("read", path, errno));
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

bool isBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

std::vector<std::string> splitEntries(std::string_view content) {
  std::vector<std::string> lines;
  while (!content.empty()) {
    const size_t end = content.find('\n');
    const std::string_view line = content.substr(0, end);
    if (!isBlank(line)) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return lines;
}

// The journal opened read-only under its lock, or nothing when there is no journal.
Result<std::optional<UniqueFd>> openLocked(const std::string& path) {
  for (int attempt = 0; attempt < kMaxReopens; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) return std::optional<UniqueFd>();
      return std::unexpected(ioError("open", path, errno));
    }
    const Result<bool> current = lockCurrent(fd.get(), path);
    if (!current) return std::unexpected(current.error());
    if (*current) return std::optional<UniqueFd>(std::move(fd));
  }
  return std::unexpected(Error{fmt::format("lock {}: replaced too often while opening", path), ErrorKind::LocalIO});
}

}  // namespace

std::string undeliveredLine(const UndeliveredReport& report) {
  std::string line = R"({"time":")" + localTimeText(report.time) + R"(","containerCode":)";
  appendJsonString(line, report.containerCode);
  line.append(R"(,"locationCode":)");
  appendJsonString(line, report.locationCode);
  line.append(R"(,"pictureUrl":)");
  appendJsonString(line, report.pictureUrl);
  line.append(R"(,"error":)");
  appendJsonString(line, report.error);
  line.append("}\n");
  return line;
}

Result<JournalEntry> parseUndeliveredLine(std::string_view line) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(line);
  } catch (const std::exception& e) {
    return fail(ErrorKind::Malformed, fmt::format("not JSON: {}", jsonErrorCause(e.what())));
  }
  if (!json.is_object()) return fail(ErrorKind::Malformed, "not a JSON object");
  JournalEntry entry;
  const auto text = [&json](const char* name, std::string& out, bool required) -> Status {
    const auto it = json.find(name);
    if (!required && (it == json.end() || it->is_null())) return {};
    if (it == json.end() || !it->is_string()) {
      return failf(ErrorKind::Malformed, "{} is missing or not a string", name);
    }
    out = it->get<std::string>();
    return {};
  };
  if (Status s = text("containerCode", entry.containerCode, true); !s) return std::unexpected(s.error());
  if (Status s = text("locationCode", entry.locationCode, true); !s) return std::unexpected(s.error());
  if (Status s = text("pictureUrl", entry.pictureUrl, false); !s) return std::unexpected(s.error());
  if (const auto it = json.find("time"); it != json.end() && it->is_string()) {
    entry.time = parseLocalTime(it->get<std::string>());
  }
  return entry;
}

UndeliveredJournal::UndeliveredJournal(std::string directory, JournalFiles& files)
    : directory_(std::move(directory)),
      path_(joinPath(directory_, kUndeliveredJournalName)),
      rejectedPath_(joinPath(directory_, kRejectedJournalName)),
      files_(files) {}

Result<std::string> UndeliveredJournal::append(const UndeliveredReport& report) {
  if (!directory_.empty()) {
    if (auto made = tryMakeDirectories(directory_, 0755); !made) {
      return failf(ErrorKind::LocalIO, "create directory {}: {}", directory_, errnoText(made.error().err));
    }
  }
  const std::string line = undeliveredLine(report);
  for (int attempt = 0; attempt < kMaxReopens; ++attempt) {
    bool created = false;
    const Result<int> opened = openForAppend(files_, path_, 0644, created);
    if (!opened) return std::unexpected(opened.error());
    SeamFd fd(files_, *opened);
    const Result<bool> current = lockCurrent(fd.get(), path_);
    if (!current) return std::unexpected(current.error());
    if (!*current) continue;  // a rewrite replaced the file: append to the new one

    // A line cut short by a crash stays a line of its own instead of swallowing this one.
    std::string bytes = line;
    struct stat st {};
    char last = '\n';
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 &&
        last != '\n') {
      bytes.insert(bytes.begin(), '\n');
    }
    if (Status written = writeAllThrough(files_, fd.get(), bytes, path_); !written) {
      return std::unexpected(written.error());
    }
    if (files_.fsync(fd.get()) != 0) return std::unexpected(ioError("fsync", path_, errno));
    if (created) {
      if (Status synced = syncDirectory(files_, directory_); !synced) return std::unexpected(synced.error());
    }
    if (const int err = fd.close(); err != 0) return std::unexpected(ioError("write", path_, err));
    return path_;
  }
  return failf(ErrorKind::LocalIO, "lock {}: replaced too often while opening", path_);
}

Result<std::vector<std::string>> UndeliveredJournal::entries() const {
  auto locked = openLocked(path_);
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return std::vector<std::string>{};
  const Result<std::string> content = readAll((*locked)->get(), path_);
  if (!content) return std::unexpected(content.error());
  return splitEntries(*content);
}

Status UndeliveredJournal::remove(std::string_view line) {
  auto locked = openLocked(path_);
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return {};
  const int journalFd = (*locked)->get();
  const Result<std::string> content = readAll(journalFd, path_);
  if (!content) return std::unexpected(content.error());

  std::string rest;
  rest.reserve(content->size());
  bool removed = false;
  for (const std::string& entry : splitEntries(*content)) {
    if (!removed && entry == line) {
      removed = true;
      continue;
    }
    rest.append(entry).push_back('\n');
  }
  if (!removed) return {};

  // The new journal is complete and on disk before it takes the old one's name; until
  // the rename, a crash leaves the old journal as it was.
  const std::string tmp = path_ + ".tmp";
  struct stat st {};
  const mode_t mode = ::fstat(journalFd, &st) == 0 ? (st.st_mode & 07777) : 0644;
  SeamFd out(files_, files_.open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.get() < 0) return std::unexpected(ioError("open", tmp, errno));
  ::fchmod(out.get(), mode);  // the old journal's mode, whatever the umask
  Status done = writeAllThrough(files_, out.get(), rest, tmp);
  if (done && files_.fsync(out.get()) != 0) done = std::unexpected(ioError("fsync", tmp, errno));
  if (done) {
    if (const int err = out.close(); err != 0) done = std::unexpected(ioError("write", tmp, err));
  }
  if (done && files_.rename(tmp, path_) != 0) done = std::unexpected(ioError("rename", tmp, errno));
  if (!done) {
    ::unlink(tmp.c_str());
    return done;
  }
  return syncDirectory(files_, directory_);
}

Status UndeliveredJournal::reject(std::string_view line, std::string_view reason, Clock::WallTime when) {
  if (!directory_.empty()) {
    if (auto made = tryMakeDirectories(directory_, 0755); !made) {
      return failf(ErrorKind::LocalIO, "create directory {}: {}", directory_, errnoText(made.error().err));
    }
  }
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

  bool created = false;
  const Result<int> opened = openForAppend(files_, rejectedPath_, 0644, created);
  if (!opened) return std::unexpected(opened.error());
  SeamFd fd(files_, *opened);
  if (Status written = writeAllThrough(files_, fd.get(), record, rejectedPath_); !written) return written;
  if (files_.fsync(fd.get()) != 0) return std::unexpected(ioError("fsync", rejectedPath_, errno));
  if (created) {
    if (Status synced = syncDirectory(files_, directory_); !synced) return synced;
  }
  if (const int err = fd.close(); err != 0) return std::unexpected(ioError("write", rejectedPath_, err));
  return {};
}

Result<JournalBacklog> UndeliveredJournal::backlog() const {
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return JournalBacklog{};
    return std::unexpected(ioError("open", path_, errno));
  }
  const Result<std::string> content = readAll(fd.get(), path_);
  if (!content) return std::unexpected(content.error());
  const std::vector<std::string> lines = splitEntries(*content);
  JournalBacklog backlog{lines.size(), std::nullopt};
  if (!lines.empty()) {
    if (const Result<JournalEntry> first = parseUndeliveredLine(lines.front()); first) backlog.oldest = first->time;
  }
  return backlog;
}

Result<std::string> appendUndeliveredReport(const std::string& directory, const UndeliveredReport& report) {
  return UndeliveredJournal(directory).append(report);
}
