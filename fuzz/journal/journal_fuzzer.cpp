// Feeds arbitrary bytes, as if they were the journal file and the cursor file, through
// the line reader (with a small and the real length limit), the entry parser, the search
// for a line's start and the cursor decoder. What they report must agree with the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "wms/journal_format.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void readAllLines(std::string_view file, const ReadAt& read, size_t limit) {
  uint64_t at = 0;
  for (;;) {
    const auto line = readJournalLine(read, at, "fuzz", limit);
    check(line.has_value());
    if (!*line) break;
    const JournalLine& l = **line;
    check(l.offset == at && l.next > at && l.next <= file.size());
    check(l.text.size() == std::min<uint64_t>(l.length, limit));
    check(file.substr(at, l.text.size()) == l.text);
    check(l.complete == (file[l.next - 1] == '\n'));
    // The line end is the line feed, with a carriage return before it when there is one.
    const bool crlf = l.complete && l.next - at >= 2 && file[l.next - 2] == '\r';
    check(l.length == l.next - at - (l.complete ? 1 : 0) - (crlf ? 1 : 0));
    (void)parseUndeliveredLine(l.text);
    at = l.next;
  }
  check(at == file.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const ReadAt read = [file](char* buffer, size_t want, uint64_t offset) -> ssize_t {
    if (offset >= file.size()) return 0;
    const size_t n = std::min<size_t>(want, file.size() - offset);
    std::memcpy(buffer, file.data() + offset, n);
    return static_cast<ssize_t>(n);
  };
  readAllLines(file, read, 16);
  readAllLines(file, read, kMaxJournalLine);

  for (uint64_t offset : {uint64_t{0}, uint64_t{size / 2}, uint64_t{size}, uint64_t{size + 7}}) {
    const auto start = lineStartAtOrBefore(read, offset, "fuzz");
    check(start.has_value() && *start <= std::min<uint64_t>(offset, size));
    check(*start == 0 || file[*start - 1] == '\n');
    const std::string_view between = file.substr(*start, std::min<uint64_t>(offset, size) - *start);
    check(between.find('\n') == std::string_view::npos);
  }

  // The cursor file: whatever decodes must encode back to a slot that decodes the same.
  if (const auto cursor = decodeCursorFile(file)) {
    const std::string slot = encodeCursorSlot(*cursor);
    check(slot.size() == kCursorSlotSize);
    std::string again(kCursorFileSize, ' ');
    again.replace((cursor->sequence % 2) * kCursorSlotSize, kCursorSlotSize, slot);
    check(decodeCursorFile(again) == cursor);
  }
  return 0;
}
