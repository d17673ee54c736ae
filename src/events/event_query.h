// Looking up the per-container event records: "what happened to container X?".
//
// A query names a barcode text (records whose barcode contains it, byte for byte; empty
// matches every record) and/or a time (records triggered at or after it), how many days
// of day files to look through and how many records to return. lookUpEvents() reads the
// day files of <log.directory>/events from the newest date back, each file from its end
// in chunks, and stops at the limit: a day of many records is never held whole, memory is
// bounded by the chunk, one line and the answer. Records come newest first, in the order
// they were written. Lines that were cut (no line feed at the end), are longer than
// kMaxEventLine or do not parse are passed over and counted.
//
// Used by the picture service's GET /api/v1/events and by `scanbridgectl trace`. Pure
// functions and a reader that touches only the files it is given; thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "events/event_record.h"

inline constexpr int64_t kDefaultEventLimit = 100;
inline constexpr int64_t kMaxEventLimit = 1000;
// The longest barcode text looked for; a longer one is cut (and the answer says so).
inline constexpr size_t kMaxEventQueryText = 256;

// A query's parameters as text, as a person or a URL gave them; absent ones take defaults.
struct EventQueryText {
  std::optional<std::string> barcode{};
  std::optional<std::string> days{};
  std::optional<std::string> limit{};
  std::optional<std::string> since{};
};

struct EventQuery {
  std::string barcode;             // contained in the record's barcode; "" matches all
  std::optional<int64_t> sinceMs;  // only records whose trigger is at or after this
  int64_t days = 1;                // today's day file and the days-1 before it
  int64_t limit = kDefaultEventLimit;
  // What was changed to make the query valid: "days clamped to 30", "limit clamped to
  // 1000", "barcode cut to 256 bytes".
  std::vector<std::string> notes;
};

// Checks and completes `text`. days defaults to, and is clamped to, 1..keepDays (keepDays
// below 1 means kDefaultEventKeepDays, as events.keep_days does); limit defaults to
// kDefaultEventLimit and is clamped to 1..kMaxEventLimit. Errors (the value is quoted at
// the end): "days: not a whole number: <v>", "limit: not a whole number: <v>",
// "since: not a time (ms since the epoch, \"YYYY-MM-DD hh:mm:ss\" or \"YYYYMMDD\"): <v>".
[[nodiscard]] Result<EventQuery> makeEventQuery(const EventQueryText& text, int64_t keepDays);

// `text` as a time: all digits but eight are milliseconds since the epoch; eight digits
// are local midnight of that date "YYYYMMDD"; "YYYY-MM-DD hh:mm:ss" is local time, both
// read by parseLocalDateTime (core/local_time.h). Returns ms since the epoch, or nothing
// when the text is none of these or names no real date and time (month 13, 30 February,
// hour 25).
[[nodiscard]] std::optional<int64_t> parseEventTime(std::string_view text);

// Reads a file's lines from the last to the first, in chunks of `chunkSize` bytes through
// `read` (a pread: bytes read, 0 at the end, -1 with errno). A line longer than `maxLine`
// is reported as too long without its text, and no more than about chunkSize + maxLine
// bytes are held at any time. Owned by one thread.
class ReverseLineReader {
 public:
  using ReadAt = std::function<ssize_t(char* buffer, size_t size, uint64_t offset)>;

  struct Line {
    std::string_view text;  // without its line feed; valid until the next call; "" when tooLong
    uint64_t offset = 0;    // where the line starts in the file
    bool complete = true;   // ended by a line feed (only the file's last line can lack one)
    bool tooLong = false;   // longer than maxLine
  };

  // `size` is the file's length, taken once: bytes appended later are not seen. `what`
  // names the file in errors.
  ReverseLineReader(ReadAt read, uint64_t size, std::string what, size_t chunkSize = size_t{64} << 10,
                    size_t maxLine = kMaxEventLine);

  // The line before the previous one; nothing once the first line was returned. Error:
  // "read <what>: <cause>", or "read <what>: the file shrank" when it ended early.
  [[nodiscard]] Result<std::optional<Line>> next();

 private:
  // Puts up to chunkSize_ bytes before bufStart_ in front of the buffer.
  [[nodiscard]] Status readChunk();

  ReadAt read_;
  uint64_t size_;
  std::string what_;
  size_t chunkSize_;
  size_t maxLine_;
  uint64_t end_;           // the lines from here on have been returned
  uint64_t bufStart_;      // buf_ holds the bytes [bufStart_, bufStart_ + buf_.size())
  std::string buf_;
};

// One record found: the line as stored (without its line feed) and what it says.
struct FoundEvent {
  std::string line;
  EventRecord record;
};

struct EventLookup {
  std::vector<FoundEvent> records;  // newest first, at most the query's limit
  // Lines passed over: cut, too long, or (among those that could hold the barcode text)
  // not a record.
  size_t skipped = 0;
};

// Runs `query` over the day files "YYYYMMDD.jsonl" of `eventsDir`, from today (local date
// of `now`) back `query.days` days, and no further back than the date of query.sinceMs;
// other file names are ignored. A missing directory holds no records. Errors: "list
// <dir>: <cause>", "open <file>: <cause>" and the reader's.
[[nodiscard]] Result<EventLookup> lookUpEvents(std::string_view eventsDir, const EventQuery& query,
                                               Clock::WallTime now, size_t chunkSize = size_t{64} << 10);
