// Feeds arbitrary bytes, as if they were a day file of event records, through the reverse
// line reader (small and real chunk and line limits) and the record parser; and, as if they
// were a query string, through the look-up's parameter parsing. What the reader reports
// must agree with the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "events/event_query.h"
#include "events/event_record.h"
#include "http/events_api.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void readAllLines(std::string_view file, size_t chunk, size_t maxLine) {
  ReverseLineReader reader(
      [file](char* buffer, size_t want, uint64_t offset) -> ssize_t {
        if (offset >= file.size()) return 0;
        const size_t n = std::min<size_t>(want, file.size() - offset);
        std::memcpy(buffer, file.data() + offset, n);
        return static_cast<ssize_t>(n);
      },
      file.size(), "fuzz", chunk, maxLine);
  uint64_t end = file.size();  // where the line after the next one starts (its feed before it)
  bool last = true;
  while (true) {
    const auto line = reader.next();
    check(line.has_value());
    if (!*line) break;
    const ReverseLineReader::Line& l = **line;
    // The line runs from its offset to the feed before the line after it, or to the file's end.
    const uint64_t lineEnd = last && !file.empty() && file.back() != '\n' ? end : end - 1;
    check(l.offset <= lineEnd);
    check(l.complete == (lineEnd < file.size()));
    check(l.offset == 0 || file[l.offset - 1] == '\n');
    const std::string_view whole = file.substr(l.offset, lineEnd - l.offset);
    check(whole.find('\n') == std::string_view::npos);
    check(l.tooLong == (whole.size() > maxLine));
    if (!l.tooLong) {
      check(l.text == whole);
      if (const auto record = parseEventLine(l.text)) check(triggerTimeText(record->triggerMs).size() >= 23);
    }
    end = l.offset;
    last = false;
  }
  check(end == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  readAllLines(bytes, 5, 16);
  readAllLines(bytes, size_t{64} << 10, kMaxEventLine);

  if (const auto text = http::parseEventsQuery(bytes)) {
    if (const auto query = makeEventQuery(*text, 30)) {
      check(query->days >= 1 && query->days <= 30);
      check(query->limit >= 1 && query->limit <= kMaxEventLimit);
      check(query->barcode.size() <= kMaxEventQueryText);
    }
  }
  (void)parseEventTime(bytes);
  return 0;
}
