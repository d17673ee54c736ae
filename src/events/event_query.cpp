#include "events/event_query.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/config.h"
#include "core/fs.h"
#include "core/local_time.h"

namespace {

constexpr std::string_view kDayFileSuffix = ".jsonl";
constexpr size_t kDayNameLength = 8;  // "YYYYMMDD"

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole number with an optional sign; one beyond int64 saturates (it is clamped later anyway).
std::optional<int64_t> wholeNumber(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  if (!allDigits(text)) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

// `value` clamped to lo..hi, with a note when it had to be.
int64_t clampNoted(int64_t value, int64_t lo, int64_t hi, std::string_view name, std::vector<std::string>& notes) {
  const int64_t clamped = std::clamp(value, lo, hi);
  if (clamped != value) notes.push_back(fmt::format("{} clamped to {}", name, clamped));
  return clamped;
}

// "YYYYMMDD" of the local date `daysBack` days before `when`.
std::string localDayName(std::time_t when, int64_t daysBack) {
  std::tm tm{};
  if (localtime_r(&when, &tm) == nullptr) return {};
  tm.tm_mday -= static_cast<int>(std::min<int64_t>(daysBack, 1'000'000));
  tm.tm_hour = 12;  // midday: a change of summer time cannot move the date
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  if (std::mktime(&tm) == static_cast<std::time_t>(-1)) return {};
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Whether `text` is written into a stored line byte for byte, so a line whose barcode
// contains it contains it too: printable ASCII but the characters JSON or the HTML-safe
// escaping changes. Other texts are looked for in every parsed line.
bool storedVerbatim(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The day files of `dir` at or after `firstDay`, newest date first.
Result<std::vector<std::string>> dayFiles(const std::string& dir, const std::string& firstDay) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return names;
    return failf("list {}: {}", dir, ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() != kDayNameLength + kDayFileSuffix.size() || !name.ends_with(kDayFileSuffix)) continue;
    const std::string_view day = std::string_view(name).substr(0, kDayNameLength);
    if (!allDigits(day) || day < std::string_view(firstDay)) continue;
    names.push_back(std::move(name));
  }
  if (ec) return failf("list {}: {}", dir, ec.message());
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

}  // namespace

std::optional<int64_t> parseEventTime(std::string_view text) {
  if (allDigits(text) && text.size() != kDayNameLength) {
    int64_t ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return ms;
  }
  const std::optional<LocalDateTime> fields = parseLocalDateTime(text, kDateAndTime | kCompactDate);
  if (!fields) return std::nullopt;
  const std::optional<Clock::WallTime> when = localTimePoint(*fields);
  if (!when) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(when->time_since_epoch()).count();
}

Result<EventQuery> makeEventQuery(const EventQueryText& text, int64_t keepDays) {
  if (keepDays < 1) keepDays = kDefaultEventKeepDays;
  EventQuery query;
  query.days = keepDays;
  if (text.days) {
    const auto days = wholeNumber(*text.days);
    if (!days) return failf("days: not a whole number: {}", *text.days);
    query.days = clampNoted(*days, 1, keepDays, "days", query.notes);
  }
  if (text.limit) {
    const auto limit = wholeNumber(*text.limit);
    if (!limit) return failf("limit: not a whole number: {}", *text.limit);
    query.limit = clampNoted(*limit, 1, kMaxEventLimit, "limit", query.notes);
  }
  if (text.since) {
    query.sinceMs = parseEventTime(*text.since);
    if (!query.sinceMs) {
      return failf("since: not a time (ms since the epoch, \"YYYY-MM-DD hh:mm:ss\" or \"YYYYMMDD\"): {}", *text.since);
    }
  }
  if (text.barcode) {
    query.barcode = text.barcode->substr(0, kMaxEventQueryText);
    if (text.barcode->size() > kMaxEventQueryText) {
      query.notes.push_back(fmt::format("barcode cut to {} bytes", kMaxEventQueryText));
    }
  }
  return query;
}

ReverseLineReader::ReverseLineReader(ReadAt read, uint64_t size, std::string what, size_t chunkSize, size_t maxLine)
    : read_(std::move(read)),
      size_(size),
      what_(std::move(what)),
      chunkSize_(std::max<size_t>(chunkSize, 1)),
      maxLine_(maxLine),
      end_(size),
      bufStart_(size) {}

Status ReverseLineReader::readChunk() {
  const uint64_t start = bufStart_ - std::min<uint64_t>(chunkSize_, bufStart_);
  std::string bytes(static_cast<size_t>(bufStart_ - start), '\0');
  for (size_t got = 0; got < bytes.size();) {
    const ssize_t n = read_(bytes.data() + got, bytes.size() - got, start + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failf("read {}: {}", what_, errnoText(errno));
    if (n == 0) return failf("read {}: the file shrank", what_);
    got += static_cast<size_t>(n);
  }
  bytes += buf_;
  buf_ = std::move(bytes);
  bufStart_ = start;
  return {};
}

Result<std::optional<ReverseLineReader::Line>> ReverseLineReader::next() {
  if (end_ == 0) return std::nullopt;
  // Only the bytes before end_ are needed from here on.
  buf_.resize(static_cast<size_t>(std::min<uint64_t>(buf_.size(), end_ - bufStart_)));
  if (end_ - 1 < bufStart_) {
    if (Status read = readChunk(); !read) return std::unexpected(read.error());
  }
  Line line;
  const bool feed = buf_[static_cast<size_t>(end_ - 1 - bufStart_)] == '\n';
  // Every line but the file's last ends where the line after it starts, after a feed.
  line.complete = feed;
  const uint64_t lineEnd = feed ? end_ - 1 : end_;
  buf_.resize(static_cast<size_t>(lineEnd - bufStart_));

  uint64_t start = 0;
  while (true) {
    const size_t feedAt = std::string_view(buf_).rfind('\n');
    if (feedAt != std::string_view::npos) {
      start = bufStart_ + feedAt + 1;
      break;
    }
    if (bufStart_ == 0) break;
    if (lineEnd - bufStart_ > maxLine_) {
      // Too long to return: only the search for its start goes on, holding nothing.
      line.tooLong = true;
      buf_.clear();
    }
    if (Status read = readChunk(); !read) return std::unexpected(read.error());
  }
  line.offset = start;
  line.tooLong = line.tooLong || lineEnd - start > maxLine_;
  if (!line.tooLong) line.text = std::string_view(buf_).substr(static_cast<size_t>(start - bufStart_));
  end_ = start;
  return line;
}

Result<EventLookup> lookUpEvents(std::string_view eventsDir, const EventQuery& query, Clock::WallTime now,
                                 size_t chunkSize) {
  const std::string dir(eventsDir);
  std::string firstDay = localDayName(std::chrono::system_clock::to_time_t(now), std::max<int64_t>(query.days, 1) - 1);
  if (query.sinceMs) {
    // A day file holds the lines written that day, after their triggers: files of days
    // before the one of `since` hold only earlier triggers.
    std::string sinceDay = localDayName(floorEpochSeconds(*query.sinceMs), 0);
    firstDay = std::max(firstDay, sinceDay);
  }
  auto files = dayFiles(dir, firstDay);
  if (!files) return std::unexpected(files.error());

  const bool verbatim = storedVerbatim(query.barcode);
  const size_t limit = static_cast<size_t>(std::clamp<int64_t>(query.limit, 1, kMaxEventLimit));
  EventLookup found;
  for (const std::string& name : *files) {
    const std::string path = joinPath(dir, name);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) continue;  // removed by the retention pass meanwhile
      return failf("open {}: {}", path, errnoText(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failf("open {}: {}", path, errnoText(errno));
    if (!S_ISREG(st.st_mode)) continue;
    ReverseLineReader reader(
        [&fd](char* buffer, size_t size, uint64_t offset) {
          return ::pread(fd.get(), buffer, size, static_cast<off_t>(offset));
        },
        static_cast<uint64_t>(st.st_size), path, chunkSize);
    while (true) {
      auto line = reader.next();
      if (!line) return std::unexpected(line.error());
      if (!*line) break;
      const ReverseLineReader::Line& l = **line;
      if (!l.complete || l.tooLong) {
        ++found.skipped;
        continue;
      }
      if (blank(l.text)) continue;
      // Most lines are passed over on this test alone, without being parsed.
      if (verbatim && l.text.find(query.barcode) == std::string_view::npos) continue;
      auto record = parseEventLine(l.text);
      if (!record) {
        ++found.skipped;
        continue;
      }
      if (record->barcode.find(query.barcode) == std::string::npos) continue;
      if (query.sinceMs && record->triggerMs < *query.sinceMs) continue;
      found.records.push_back(FoundEvent{std::string(l.text), std::move(*record)});
      if (found.records.size() >= limit) return found;
    }
  }
  return found;
}
