/*
 * Turns reports and cursors into bytes and back, and finds line boundaries in a file reached
 * through a ReadAt callback. Undelivered reports become JSON lines that parseUndeliveredLine reads
 * back. Cursor slots go through encodeCursorSlot and return through decodeCursorFile, which trusts
 * a slot after its checksum, word layout and sequence parity agree. readJournalLine and
 * JournalEntryCounter have to agree on what a line's length is, since both decide from it whether
 * a line counts as cut. Apart from the counter, which carries its state from one add() to the
 * next, no function keeps anything between calls.
 */
#include "wms/journal_format.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json_reading.h"
#include "core/json_string.h"
#include "core/local_time.h"

namespace {

constexpr std::string_view kSlotTag = "sbjc";
// The first buffer size; readJournalLine multiplies it by four per read without a line feed: 1024,
// 4096, 16384, then 65536, which is kReadChunk.
constexpr size_t kFirstRead = 1024;
constexpr size_t kReadChunk = 64 * 1024;

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view cutAtCharacter(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut falls
  // inside a character, so it moves back to the lead byte. With limit 4 and "abc" followed by a
  // three-byte character, end goes from 4 to 3 and "abc" is returned.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

uint32_t checksum(std::string_view bytes) {
  return static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The whole of `text` must be digits: an empty word, a sign, a trailing character or a value over
// 64 bits is refused. `out` may already be changed when this returns false, as for "12x".
bool parseNumber(std::string_view text, uint64_t& out, int base = 10) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// The next space-separated word of `text`, taken off its front.
std::string_view nextWord(std::string_view& text) {
  const size_t end = text.find(' ');
  const std::string_view word = text.substr(0, end);
  // Two spaces in a row give an empty word, which parseNumber refuses, so decodeSlot accepts
  // single spaces between numbers only.
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return word;
}

// Works from the back: drops the line feed and the padding, splits off the last word as the
// checksum, and reads the fields once the checksum matches what stands before it.
std::optional<JournalCursor> decodeSlot(std::string_view slot) {
  if (slot.size() != kCursorSlotSize || slot.back() != '\n') return std::nullopt;
  std::string_view text = slot.substr(0, slot.size() - 1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const size_t lastSpace = text.rfind(' ');
  if (lastSpace == std::string_view::npos) return std::nullopt;
  const std::string_view body = text.substr(0, lastSpace);
  uint64_t sum = 0;
  if (!parseNumber(text.substr(lastSpace + 1), sum, 16) || sum != checksum(body)) return std::nullopt;
  std::string_view rest = body;
  JournalCursor cursor;
  // The words are taken left to right as the || chain runs, so this order must stay that of
  // encodeCursorSlot. A word left over makes the slot invalid.
  if (nextWord(rest) != kSlotTag || !parseNumber(nextWord(rest), cursor.sequence) ||
      !parseNumber(nextWord(rest), cursor.inode) || !parseNumber(nextWord(rest), cursor.offset) || !rest.empty()) {
    return std::nullopt;
  }
  return cursor;
}

Error readError(std::string_view what, int err) {
  return Error{fmt::format("read {}: {}", what, errnoText(err)), ErrorKind::LocalIO};
}

// pread that retries on EINTR.
ssize_t readSome(const ReadAt& read, char* buffer, size_t size, uint64_t offset) {
  // A short count is passed on as it is; callers must cope with fewer bytes than they asked for.
  for (;;) {
    const ssize_t n = read(buffer, size, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

std::optional<Clock::WallTime> parseJournalTime(std::string_view text) {
  const std::optional<LocalDateTime> fields = parseLocalDateTime(text, kDateAndTime);
  if (!fields) return std::nullopt;
  return localTimePoint(*fields);
}

std::string undeliveredLine(const UndeliveredReport& report) {
  std::string line = R"({"time":")" + localTimeText(report.time) + R"(","containerCode":)";
  appendJsonString(line, report.containerCode);
  line.append(R"(,"locationCode":)");
  appendJsonString(line, report.locationCode);
  line.append(R"(,"pictureUrl":)");
  appendJsonString(line, report.pictureUrl);
  line.append(R"(,"error":)");
  appendJsonString(line, cutAtCharacter(report.error, kMaxJournaledError));
  // Left out rather than written as null when unset; parseUndeliveredLine then leaves triggerMs
  // empty.
  if (report.triggerMs) line.append(fmt::format(R"(,"trigger":{})", *report.triggerMs));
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
  // Copies one string member into `out`. An optional member that is absent or null leaves `out`
  // empty, but one of another type, such as a number, is still an error.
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
  // A time or trigger that is missing or of the wrong type does not fail the entry: the report can
  // be sent without it, so the field just stays empty.
  if (const auto it = json.find("time"); it != json.end() && it->is_string()) {
    entry.time = parseJournalTime(it->get<std::string>());
  }
  if (const auto it = json.find("trigger"); it != json.end() && it->is_number_integer()) {
    entry.triggerMs = it->get<int64_t>();
  }
  return entry;
}

std::string encodeCursorSlot(const JournalCursor& cursor) {
  std::string body = fmt::format("{} {} {} {}", kSlotTag, cursor.sequence, cursor.inode, cursor.offset);
  std::string slot = fmt::format("{} {:08x}", body, checksum(body));
  // Pads and does not cut: with three 20-digit numbers the body is 4 + 3 + 60 = 67 bytes, and a
  // space and 8 hex digits make 76, under the 79 available. A longer tag or another field has to
  // keep within that.
  slot.resize(kCursorSlotSize - 1, ' ');
  slot.push_back('\n');
  return slot;
}

std::optional<JournalCursor> decodeCursorFile(std::string_view bytes) {
  std::optional<JournalCursor> newest;
  // Looks at offsets 0 and 80. A slot that is not there in full is skipped, so a 100-byte file
  // yields its first slot at most, and bytes past kCursorFileSize are ignored.
  for (size_t at = 0; at + kCursorSlotSize <= bytes.size() && at < kCursorFileSize; at += kCursorSlotSize) {
    const std::optional<JournalCursor> slot = decodeSlot(bytes.substr(at, kCursorSlotSize));
    // A slot holds only the sequence numbers of its parity; anything else was not written by us.
    if (!slot || slot->sequence % 2 != at / kCursorSlotSize || slot->sequence > kLastCursorSequence) continue;
    // With sequence 8 in slot 0 and 7 in slot 1, 8 wins; if slot 0 is torn, 7 is what remains.
    if (!newest || slot->sequence > newest->sequence) newest = slot;
  }
  return newest;
}

bool isBlankJournalLine(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// Pieces may be split anywhere, even between CR and LF, because the state of the line begun stays
// in the members. A last line without a line feed is not counted until its feed arrives.
void JournalEntryCounter::add(std::string_view bytes) {
  for (const char c : bytes) {
    if (c == '\n') {
      // The line's length as the reader gives it: a carriage return before the feed is
      // part of the line's end.
      const uint64_t length = lineLength_ - (lastWasReturn_ ? 1 : 0);
      // A line over the limit counts even when blank, since a reader sees it as cut rather than as
      // a line to skip.
      if (!blank_ || length > limit_) ++entries_;
      lineLength_ = 0;
      blank_ = true;
      lastWasReturn_ = false;
      continue;
    }
    ++lineLength_;
    if (c != ' ' && c != '\t' && c != '\r') blank_ = false;
    lastWasReturn_ = c == '\r';
  }
}

Result<std::optional<JournalLine>> readJournalLine(const ReadAt& read, uint64_t offset, std::string_view what,
                                                   size_t limit) {
  JournalLine line;
  line.offset = offset;
  // Most lines are a few hundred bytes: the first read is small, later ones grow.
  std::string chunk(kFirstRead, '\0');
  uint64_t at = offset;
  char lastByte = 0;  // of the line so far
  for (;;) {
    const ssize_t n = readSome(read, chunk.data(), chunk.size(), at);
    if (n < 0) return std::unexpected(readError(what, errno));
    if (n == 0) {
      // No bytes since `offset`: a read without a line feed would have added to the length, so
      // `offset` is the end of the file.
      if (line.length == 0) return std::optional<JournalLine>();
      line.complete = false;
      line.next = at;
      return std::optional<JournalLine>(std::move(line));
    }
    const std::string_view got(chunk.data(), static_cast<size_t>(n));
    const size_t feed = got.find('\n');
    const std::string_view part = got.substr(0, feed);
    // Text stops growing at `limit` while length goes on counting, which is how cut() tells a
    // longer line.
    if (line.text.size() < limit) line.text.append(part.substr(0, limit - line.text.size()));
    line.length += part.size();
    // Kept across reads because CR may end one chunk and LF start the next, where `part` is empty.
    if (!part.empty()) lastByte = part.back();
    if (feed != std::string_view::npos) {
      // For "ab\r\n" at offset 100 the feed is at 3, so next is 104; length then drops from 3 to 2
      // and the text to "ab".
      line.next = at + feed + 1;
      // A line that ends in CR LF reads like one that ends in LF.
      if (lastByte == '\r') {
        --line.length;
        // Drops the CR only if the text holds it. With limit 2 the text is already "ab", and the
        // length of 2 means the line is not cut.
        if (line.text.size() > line.length) line.text.resize(static_cast<size_t>(line.length));
      }
      return std::optional<JournalLine>(std::move(line));
    }
    at += static_cast<uint64_t>(n);
    if (chunk.size() < kReadChunk) chunk.resize(std::min(kReadChunk, 4 * chunk.size()));
  }
}

// Searches backwards in blocks of up to 4096 bytes: from offset 10000 it reads 5904 to 10000, then
// 1808 to 5904, then 0 to 1808. The byte at `offset` itself is not looked at, so a feed just
// before it gives `offset` back.
Result<uint64_t> lineStartAtOrBefore(const ReadAt& read, uint64_t offset, std::string_view what) {
  char chunk[4096];
  uint64_t end = offset;  // looking for the last line feed before `end`
  while (end > 0) {
    const uint64_t from = end > sizeof chunk ? end - sizeof chunk : 0;
    const size_t want = static_cast<size_t>(end - from);
    const ssize_t n = readSome(read, chunk, want, from);
    if (n < 0) return std::unexpected(readError(what, errno));
    if (static_cast<size_t>(n) < want) {
      // The file is shorter than `offset`: a line starts at its end at the latest.
      end = from + static_cast<uint64_t>(n);
      // Nothing to search at or after `from`, so the next round looks at the block before it.
      if (n == 0) continue;
    }
    const std::string_view got(chunk, static_cast<size_t>(n));
    if (const size_t feed = got.rfind('\n'); feed != std::string_view::npos) return from + feed + 1;
    end = from;
  }
  // No line feed before the offset: the line is the file's first.
  return uint64_t{0};
}
