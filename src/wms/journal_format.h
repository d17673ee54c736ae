// The byte formats of the undelivered-reports journal, as pure functions: the entry line,
// the cursor file, and a line reader that never holds more than one line in memory.
//
// The journal (undelivered.jsonl) is one JSON object per line, appended and never edited.
// The cursor file (undelivered.cursor) says where the first entry not yet delivered or
// rejected starts. It holds two fixed-size slots written in turn, each with a sequence
// number and a checksum, so a write torn by a crash leaves the other slot as it was: the
// newest valid slot counts. A slot names the journal file it belongs to by its inode, so a
// cursor left over from a journal that was since replaced is recognised and not applied to
// the new one. Everything here is stateless and thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

// The longest journal line read whole; a longer one is cut to this many bytes.
inline constexpr size_t kMaxJournalLine = 64 * 1024;
// The longest error text kept in a journal entry.
inline constexpr size_t kMaxJournaledError = 512;

struct UndeliveredReport {
  Clock::WallTime time;
  std::string_view containerCode;
  std::string_view locationCode;
  std::string_view pictureUrl;
  std::string_view error;
  // The container's trigger, ms since the epoch; lines of older versions lack it.
  std::optional<int64_t> triggerMs = std::nullopt;
};

// The journal line: {"time":"YYYY-MM-DD hh:mm:ss" (local),"containerCode":…,
// "locationCode":…,"pictureUrl":…,"error":…[,"trigger":<ms since the epoch>]} and a line
// feed; the error is cut to kMaxJournaledError bytes at a character boundary.
[[nodiscard]] std::string undeliveredLine(const UndeliveredReport& report);

// A journal line read back. containerCode and locationCode must be strings, pictureUrl a
// string, null or absent (empty); time is the line's "time" when it reads as a local time,
// triggerMs its "trigger" when that is an integer (absent in lines of older versions).
struct JournalEntry {
  std::string containerCode, locationCode, pictureUrl;
  std::optional<Clock::WallTime> time;
  std::optional<int64_t> triggerMs = std::nullopt;
};
// Errors: "not JSON: <cause>", "not a JSON object", "<member> is missing or not a string".
[[nodiscard]] Result<JournalEntry> parseUndeliveredLine(std::string_view line);

// A journal time, "YYYY-MM-DD hh:mm:ss" in local time as core/local_time writes it, read
// back; nothing for any other text.
[[nodiscard]] std::optional<Clock::WallTime> parseJournalTime(std::string_view text);

// The cursor: the journal file it belongs to and the offset of its first pending entry.
struct JournalCursor {
  uint64_t sequence = 0;  // higher is newer
  uint64_t inode = 0;
  uint64_t offset = 0;
  bool operator==(const JournalCursor&) const = default;
};
inline constexpr size_t kCursorSlotSize = 80;
inline constexpr size_t kCursorFileSize = 2 * kCursorSlotSize;
// The highest sequence number a valid slot holds. The next one would wrap to 0 and lose to
// the slot it should replace for ever, so a slot above it counts as damaged, and the writer
// starts the count again before it gets there.
inline constexpr uint64_t kLastCursorSequence = UINT64_MAX - 1;
// One slot: "sbjc <sequence> <inode> <offset> <crc32>" padded with spaces to
// kCursorSlotSize - 1 bytes and a line feed. It goes to slot sequence % 2.
[[nodiscard]] std::string encodeCursorSlot(const JournalCursor& cursor);
// The newest valid slot of a cursor file's bytes (any length); nothing when none is. A
// slot whose sequence is over kLastCursorSequence is not valid.
[[nodiscard]] std::optional<JournalCursor> decodeCursorFile(std::string_view bytes);

// Reads up to `size` bytes at `offset` into `buffer`, like pread: the count, 0 at the
// end, -1 with errno set on failure.
using ReadAt = std::function<ssize_t(char* buffer, size_t size, uint64_t offset)>;

// One line as the reader found it. A carriage return before the line feed belongs to the
// line's end: a line ending in CR LF reads like one ending in LF.
struct JournalLine {
  std::string text;      // without the line end; the first `limit` bytes when cut
  uint64_t offset = 0;   // where the line starts
  uint64_t next = 0;     // where the line after it starts (the end, for the last one)
  uint64_t length = 0;   // the line's whole length, line end excluded
  bool complete = true;  // ended by a line feed (false: the end came first)
  [[nodiscard]] bool cut(size_t limit = kMaxJournalLine) const { return length > limit; }
};

// The line starting at `offset`, or nothing at the end. Memory: `limit` bytes plus a
// buffer, however long the line. Error: "read <what>: <cause>".
[[nodiscard]] Result<std::optional<JournalLine>> readJournalLine(const ReadAt& read, uint64_t offset,
                                                                 std::string_view what,
                                                                 size_t limit = kMaxJournalLine);

// The start of the line that holds `offset` (offset itself when a line starts there).
[[nodiscard]] Result<uint64_t> lineStartAtOrBefore(const ReadAt& read, uint64_t offset, std::string_view what);

// True for a line of spaces, tabs and carriage returns only (skipped, not an entry).
[[nodiscard]] bool isBlankJournalLine(std::string_view line);

// Counts the entries among lines given piece by piece, by the readers' rule: a line ended
// by a line feed is an entry unless it is blank (isBlankJournalLine) and not cut (longer
// than `limit`). Start it at the start of a line. Owned by one thread.
class JournalEntryCounter {
 public:
  explicit JournalEntryCounter(size_t limit = kMaxJournalLine) : limit_(limit) {}
  void add(std::string_view bytes);
  [[nodiscard]] size_t entries() const { return entries_; }

 private:
  size_t limit_;
  size_t entries_ = 0;
  uint64_t lineLength_ = 0;  // of the line begun, line feed excluded
  bool blank_ = true;        // nothing but spaces, tabs and carriage returns so far
  bool lastWasReturn_ = false;
};
