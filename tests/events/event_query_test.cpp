/*
 * Covers the event lookup from its text parameters down to the bytes of the day files.
 * makeEventQuery turns text into a checked query, lookUpEvents walks the day files from the newest
 * back, and ReverseLineReader hands out a file's lines from last to first. The fixture writes day
 * files in a temporary directory and looks them up at a fixed noon; the reader is also tested
 * alone on in-memory bytes, where chunk size and line limit can be made tiny.
 */
#include "events/event_query.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMidnight = 1765929600000;  // 2025-12-17 00:00:00 UTC
// Noon leaves room for records earlier on the same day, so "today" and "the last 24 hours" give
// different answers.
const Clock::WallTime kNow = Clock::WallTime{} + std::chrono::milliseconds(kMidnight) + 12h;

// The same arguments give the same record, so a test can rebuild a stored line with eventLine and
// compare it byte for byte.
EventRecord record(int64_t triggerMs, std::string barcode, WmsOutcome wms = WmsOutcome::Delivered) {
  EventRecord r;
  r.triggerMs = triggerMs;
  r.station = "scanner";
  r.locCode = "LINE-01";
  r.barcode = std::move(barcode);
  r.wms = wms;
  r.attempts = wms == WmsOutcome::Delivered ? 1 : 0;
  return r;
}

std::vector<std::string> barcodes(const EventLookup& found) {
  std::vector<std::string> out;
  for (const FoundEvent& e : found.records) out.push_back(e.record.barcode);
  return out;
}

class EventQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    fs::create_directories(dir());
  }
  fs::path dir() const { return tmp_.path() / "events"; }
  // Appends raw bytes to the day file `name`.
  void append(const std::string& name, const std::string& bytes) {
    // Append mode keeps what is there, so the order of calls is the order of lines in the file.
    std::ofstream(dir() / name, std::ios::binary | std::ios::app) << bytes;
  }
  // Yesterday: BOX-001..BOX-003 at 08:00, 09:00, 10:00; today: BOX-004, XABC123Y, BOX-005.
  void writeTwoDays() {
    const int64_t yesterday = kMidnight - 24 * 3600'000;
    for (int i = 1; i <= 3; ++i) {
      // i = 1 gives 7 + 1 = 08:00 and BOX-001; i = 3 gives 10:00 and BOX-003.
      append("20251216.jsonl", eventLine(record(yesterday + (7 + i) * 3600'000, "BOX-00" + std::to_string(i))));
    }
    append("20251217.jsonl", eventLine(record(kMidnight + 3600'000, "BOX-004")));
    append("20251217.jsonl", eventLine(record(kMidnight + 2 * 3600'000, "XABC123Y", WmsOutcome::Journaled)));
    append("20251217.jsonl", eventLine(record(kMidnight + 3 * 3600'000, "BOX-005")));
  }
  // Runs text parameters through both steps, with 30 as the days kept. The chunk size (64 KiB
  // unless given) must not change any result, only how the file is read. A failed lookup is
  // reported and yields an empty result.
  EventLookup look(EventQueryText text, size_t chunk = size_t{64} << 10) {
    auto query = makeEventQuery(text, 30);
    EXPECT_TRUE(query) << query.error().message;
    auto found = lookUpEvents(dir().string(), *query, kNow, chunk);
    EXPECT_TRUE(found) << found.error().message;
    return found.value_or(EventLookup{});
  }

  TempDir tmp_;
};

TEST_F(EventQueryTest, NewestFirstAcrossDaysWithinLimitAndDays) {
  writeTwoDays();
  EXPECT_EQ(barcodes(look({.barcode = "BOX"})),
            (std::vector<std::string>{"BOX-005", "BOX-004", "BOX-003", "BOX-002", "BOX-001"}));
  EXPECT_EQ(barcodes(look({.barcode = "BOX", .limit = "2"})), (std::vector<std::string>{"BOX-005", "BOX-004"}));
  // One day means today's file only, although yesterday's records are less than 30 hours old.
  EXPECT_EQ(barcodes(look({.barcode = "BOX", .days = "1"})), (std::vector<std::string>{"BOX-005", "BOX-004"}));
  EXPECT_EQ(barcodes(look({.barcode = "", .limit = "3"})),
            (std::vector<std::string>{"BOX-005", "XABC123Y", "BOX-004"}));
  const EventLookup middle = look({.barcode = "C12"});
  ASSERT_EQ(barcodes(middle), std::vector<std::string>{"XABC123Y"}) << "contained anywhere in the barcode";
  EXPECT_EQ(middle.records[0].record.wms, WmsOutcome::Journaled);
  // The found line lacks its newline, so one is added before comparing.
  EXPECT_EQ(middle.records[0].line + "\n", eventLine(record(kMidnight + 2 * 3600'000, "XABC123Y", WmsOutcome::Journaled)))
      << "the line as stored";
  EXPECT_TRUE(look({.barcode = "c12"}).records.empty()) << "bytes compare exactly, letter case too";
  EXPECT_EQ(middle.skipped, 0u);
}

TEST_F(EventQueryTest, CutGarbageAndOverlongLinesAreSkippedAndCounted) {
  writeTwoDays();
  // Yesterday: a hand-edited line that mentions the barcode but is no record, and one far
  // too long; today: a blank line and a last line cut short by a crash.
  append("20251216.jsonl", "{\"trigger\":1,\"barcode\":\"BOX-009\" oops\n");
  // The filler alone is kMaxEventLine bytes, so the whole line is certain to exceed the limit.
  append("20251216.jsonl", "{\"trigger\":1,\"barcode\":\"BOX-010\",\"x\":\"" + std::string(kMaxEventLine, 'a') + "\"}\n");
  append("20251217.jsonl", "\n");
  const std::string last = eventLine(record(kMidnight + 4 * 3600'000, "BOX-006"));
  // Half a record without a newline, as the file's last line.
  append("20251217.jsonl", last.substr(0, last.size() / 2));
  // Seven bytes cuts nearly every line across several reads, while 1 MiB is there to take a file
  // in far fewer.
  for (const size_t chunk : {size_t{7}, size_t{4096}, size_t{1} << 20}) {
    const EventLookup found = look({.barcode = "BOX"}, chunk);
    EXPECT_EQ(barcodes(found), (std::vector<std::string>{"BOX-005", "BOX-004", "BOX-003", "BOX-002", "BOX-001"}))
        << "chunk " << chunk;
    // The garbled, the overlong and the cut line make three; the blank line is passed over without
    // being counted.
    EXPECT_EQ(found.skipped, 3u) << "chunk " << chunk;
  }
}

TEST_F(EventQueryTest, SinceGivesRecordsAtOrAfterTheTimeNewestFirst) {
  writeTwoDays();
  // BOX-002 was triggered at exactly this time and must be included, while BOX-001, an hour
  // earlier, must not.
  const std::string at = std::to_string(kMidnight - 24 * 3600'000 + 9 * 3600'000);  // yesterday 09:00
  EXPECT_EQ(barcodes(look({.since = at})),
            (std::vector<std::string>{"BOX-005", "XABC123Y", "BOX-004", "BOX-003", "BOX-002"}));
  EXPECT_EQ(barcodes(look({.limit = "2", .since = "2025-12-17 02:00:00"})),
            (std::vector<std::string>{"BOX-005", "XABC123Y"}));
  EXPECT_EQ(barcodes(look({.since = "20251217"})), (std::vector<std::string>{"BOX-005", "XABC123Y", "BOX-004"}));
  EXPECT_EQ(barcodes(look({.barcode = "BOX", .since = "20251217"})), (std::vector<std::string>{"BOX-005", "BOX-004"}));
}

TEST_F(EventQueryTest, OnlyDayFilesAreRead) {
  writeTwoDays();
  append("notes.txt", eventLine(record(kMidnight, "BOX-100")));
  // Seven digits instead of eight, so this is not a day file's name.
  append("2025121.jsonl", eventLine(record(kMidnight, "BOX-101")));
  append("20251217.jsonl.gz", eventLine(record(kMidnight, "BOX-102")));
  append("20251101.jsonl", eventLine(record(kMidnight - 46LL * 24 * 3600'000, "BOX-103")));  // beyond 30 days
  // A directory with a day file's name must be passed over without an error.
  fs::create_directories(dir() / "20251215.jsonl");
  // "BOX-1" occurs only in the four records placed in files that must not be read, so a single hit
  // would show that one was.
  EXPECT_EQ(look({.barcode = "BOX-1"}).records.size(), 0u);
  fs::remove_all(dir());
  EXPECT_TRUE(look({.barcode = "BOX"}).records.empty()) << "no directory yet: no records, no error";
}

TEST(EventQuery, ParametersDefaultClampAndRefuse) {
  auto q = makeEventQuery({}, 30);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->days, 30);
  EXPECT_EQ(q->limit, kDefaultEventLimit);
  EXPECT_TRUE(q->notes.empty());
  // Values out of range are moved to the nearest limit, and each change leaves a note: days 99
  // becomes 30, limit 0 becomes 1 and 300 bytes of barcode become 256.
  q = makeEventQuery({.barcode = std::string(300, 'A'), .days = "99", .limit = "0"}, 30);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->days, 30);
  EXPECT_EQ(q->limit, 1);
  EXPECT_EQ(q->barcode.size(), kMaxEventQueryText);
  EXPECT_EQ(q->notes,
            (std::vector<std::string>{"days clamped to 30", "limit clamped to 1", "barcode cut to 256 bytes"}));
  // A number too large for an integer is clamped like any other large one and not refused as
  // malformed.
  q = makeEventQuery({.days = "-3", .limit = "99999999999999999999999"}, 0);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->days, 1);
  EXPECT_EQ(q->limit, kMaxEventLimit);
  EXPECT_EQ(makeEventQuery({.days = "7"}, 0)->days, 7) << "keep_days below 1 means 30";

  EXPECT_EQ(makeEventQuery({.days = "abc"}, 30).error().message, "days: not a whole number: abc");
  EXPECT_EQ(makeEventQuery({.limit = "1.5"}, 30).error().message, "limit: not a whole number: 1.5");
  EXPECT_EQ(makeEventQuery({.limit = ""}, 30).error().message, "limit: not a whole number: ");
  EXPECT_EQ(makeEventQuery({.since = "yesterday"}, 30).error().message,
            "since: not a time (ms since the epoch, \"YYYY-MM-DD hh:mm:ss\" or \"YYYYMMDD\"): yesterday");
}

TEST(EventQuery, TriggerTimeTextOfAnyValue) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(triggerTimeText(1765961234567), "2025-12-17 08:47:14.567");
  // Time before the epoch is rounded down: -1 ms is the last millisecond of 1969, not a negative
  // fraction of 1970.
  EXPECT_EQ(triggerTimeText(-1), "1969-12-31 23:59:59.999");
  // 23 is the length of "YYYY-MM-DD hh:mm:ss.mmm"; even the smallest 64-bit value has to keep that
  // shape.
  EXPECT_EQ(triggerTimeText(std::numeric_limits<int64_t>::min()).size(), 23u) << "a hand-edited trigger";
}

TEST(EventQuery, TimesInThreeForms) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(parseEventTime("1765961234567"), 1765961234567);
  // Eight digits are read as a day, not as milliseconds.
  EXPECT_EQ(parseEventTime("20251217"), kMidnight);
  EXPECT_EQ(parseEventTime("2025-12-17 08:47:14"), 1765961234000);
  EXPECT_EQ(parseEventTime("20280229"), 1835395200000) << "a leap day";
  // Besides wrong shapes, the list holds well-formed times that do not exist, such as 30 February,
  // hour 24, second 60 and 29 February 2026, which must be refused and not rolled over to the next
  // valid time.
  for (const char* bad : {"", "20251232", "20250230", "2025-12-17", "2025-12-17 24:00:00", "2025-12-17T08:47:14",
                          "99999999999999999999", "-5", "2026-13-45 00:00:00", "2026-02-30 00:00:00", "20260229",
                          "2026-12-17 25:00:00", "2026-12-17 23:59:60", "2026-12-17 08:00:0 "}) {
    EXPECT_FALSE(parseEventTime(bad)) << bad;
  }
}

// Text, offset, complete and tooLong of a line read back.
using ReadLine = std::tuple<std::string, uint64_t, bool, bool>;

// The lines of `file` (in memory) as the reader returns them, last first.
std::vector<ReadLine> readBack(const std::string& file, size_t chunk, size_t maxLine) {
  // The callback acts like pread on a file: it copies at most what is left after the offset and
  // returns 0 at the end. Offsets therefore count from the start of the file although lines are
  // read from its end.
  ReverseLineReader reader(
      [&file](char* buffer, size_t size, uint64_t offset) -> ssize_t {
        if (offset >= file.size()) return 0;
        const size_t n = std::min(size, file.size() - static_cast<size_t>(offset));
        std::memcpy(buffer, file.data() + offset, n);
        return static_cast<ssize_t>(n);
      },
      file.size(), "mem", chunk, maxLine);
  std::vector<ReadLine> lines;
  while (true) {
    auto line = reader.next();
    EXPECT_TRUE(line);
    // next() has two ways to stop: an error, already reported by the check above, or an empty
    // value once the first line has been returned.
    if (!line || !*line) break;
    const ReverseLineReader::Line& l = **line;
    lines.emplace_back(std::string(l.text), l.offset, l.complete, l.tooLong);
  }
  return lines;
}

TEST(ReverseLineReader, LinesFromLastToFirst) {
  struct Case {
    std::string file;
    std::vector<ReadLine> lines;  // last first
  };
  // The limit is 6 bytes: "abcdef" just fits, while the ten-letter line comes back with empty text
  // and tooLong set but keeps its offset. After it and its newline, "x" starts at 11. A last line
  // without a newline is returned with complete false.
  const std::vector<Case> cases = {
      {"", {}},
      {"a\n", {{"a", 0, true, false}}},
      {"a\nbc\n", {{"bc", 2, true, false}, {"a", 0, true, false}}},
      {"a\nbc", {{"bc", 2, false, false}, {"a", 0, true, false}}},
      {"\n\n", {{"", 1, true, false}, {"", 0, true, false}}},
      {"abcdefghij\nx\n", {{"x", 11, true, false}, {"", 0, true, true}}},
      {"x\nabcdefghijkl", {{"", 2, false, true}, {"x", 0, true, false}}},
      {"abcdef\n", {{"abcdef", 0, true, false}}},
  };
  for (const Case& c : cases) {
    // Chunks of 1 and 3 bytes put line breaks on and beside chunk borders; 64 holds each of these
    // files in one read.
    for (const size_t chunk : {size_t{1}, size_t{3}, size_t{64}}) {
      EXPECT_EQ(readBack(c.file, chunk, 6), c.lines) << c.file << " chunk " << chunk;
    }
  }
}

TEST(ReverseLineReader, AFileThatShrankIsAnError) {
  // The reader is told of 10 bytes but gets none. That must be an error: taken as a normal end, it
  // would silently drop records.
  ReverseLineReader reader([](char*, size_t, uint64_t) -> ssize_t { return 0; }, 10, "f.jsonl", 4, 100);
  const auto line = reader.next();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message, "read f.jsonl: the file shrank");
}

}  // namespace
