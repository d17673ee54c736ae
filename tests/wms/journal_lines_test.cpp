// The journal's line reading on its own: a line ending in CR LF reads like one ending in
// LF, the entry counter follows the readers' rule for blank lines, journal times are read
// strictly, and the journal's counts agree with what its readers visit.
#include "wms/journal_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "wms/undelivered_journal.h"

namespace {

namespace fs = std::filesystem;

ReadAt readerOf(const std::string& bytes) {
  return [&bytes](char* buffer, size_t size, uint64_t offset) -> ssize_t {
    if (offset >= bytes.size()) return 0;
    const size_t n = std::min<size_t>(size, bytes.size() - offset);
    std::memcpy(buffer, bytes.data() + offset, n);
    return static_cast<ssize_t>(n);
  };
}

struct Read {
  std::string text;
  uint64_t length = 0;
  bool complete = true;
  bool operator==(const Read&) const = default;
};

std::vector<Read> readAll(const std::string& bytes) {
  std::vector<Read> lines;
  for (uint64_t at = 0;;) {
    auto line = readJournalLine(readerOf(bytes), at, "test");
    EXPECT_TRUE(line);
    if (!line || !*line) return lines;
    lines.push_back({(*line)->text, (*line)->length, (*line)->complete});
    at = (*line)->next;
  }
}

TEST(JournalLines, ACarriageReturnBeforeTheFeedEndsTheLine) {
  const std::string longLine(1023, 'x');  // the CR is the last byte of the first read
  struct Case {
    std::string bytes;
    std::vector<Read> lines;
  };
  const std::vector<Case> cases = {
      {"a\nb\n", {{"a", 1}, {"b", 1}}},
      {"a\r\nb\r\n", {{"a", 1}, {"b", 1}}},
      {"\r\n\r\n", {{"", 0}, {"", 0}}},
      {"a\rb\n\r", {{"a\rb", 3}, {"\r", 1, false}}},  // only a CR right before the feed
      {"a\r\r\n", {{"a\r", 2}}},
      {longLine + "\r\n" + "z\r\n", {{longLine, 1023}, {"z", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes.substr(0, 40)));
    EXPECT_EQ(readAll(c.bytes), c.lines);
  }
  // A cut line keeps its first bytes; its length leaves out the line end.
  const std::string huge(kMaxJournalLine + 10, 'y');
  auto line = readJournalLine(readerOf(huge + "\r\n"), 0, "test");
  ASSERT_TRUE(line && *line);
  EXPECT_TRUE((*line)->cut());
  EXPECT_EQ((*line)->length, huge.size());
  EXPECT_EQ((*line)->text, huge.substr(0, kMaxJournalLine));
}

TEST(JournalLines, TheCounterCountsWhatTheReadersVisit) {
  const std::string blankButCut(kMaxJournalLine + 1, ' ');
  std::vector<std::pair<std::string, size_t>> cases;
  cases.emplace_back("", 0);
  cases.emplace_back("{}\n", 1);
  cases.emplace_back("{}\n{}", 1);  // the unfinished line is not counted here
  cases.emplace_back("\n\n \n\t\r\n\r\n", 0);
  cases.emplace_back("{}\r\n  {}  \n \n", 2);
  cases.emplace_back(blankButCut + "\n", 1);
  cases.emplace_back(blankButCut.substr(1) + "\r\n", 0);  // exactly the limit once the CR is left out
  cases.emplace_back(blankButCut + "\r\n", 1);
  for (const auto& [bytes, entries] : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes.substr(0, 40)));
    JournalEntryCounter whole;
    whole.add(bytes);
    EXPECT_EQ(whole.entries(), entries);
    JournalEntryCounter byteByByte;
    for (const char c : bytes) byteByByte.add(std::string_view(&c, 1));
    EXPECT_EQ(byteByByte.entries(), entries);
    // The readers' view of the same bytes.
    size_t visited = 0;
    for (const Read& r : readAll(bytes)) {
      if (r.complete && (r.length > kMaxJournalLine || !isBlankJournalLine(r.text))) ++visited;
    }
    EXPECT_EQ(visited, entries);
  }
}

TEST(JournalLines, JournalTimesAreReadStrictly) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(parseJournalTime("2026-12-17 08:15:02"), std::chrono::system_clock::from_time_t(1797495302));
  EXPECT_EQ(parseJournalTime("2028-02-29 00:00:00"), std::chrono::system_clock::from_time_t(1835395200));
  for (const char* text : {"2026-02-30 00:00:00", "2026-13-01 00:00:00", "2026-12-17 25:00:00", " 2026-12-17 8:15:02",
                           "2026-12-17 08:15:0x", "+026-12-17 08:15:02", "2026-12-17"}) {
    EXPECT_FALSE(parseJournalTime(text).has_value()) << text;
  }
}

// What the journal counts, from scratch and as lines are added, is what it lists.
TEST(JournalLines, BacklogAndRejectedCountsAgreeWithTheReaders) {
  TempDir dir;
  const std::string logs = dir / "logs";
  fs::create_directories(logs);
  UndeliveredJournal journal(logs);
  const auto listed = [&journal] {
    size_t n = 0;
    EXPECT_TRUE(journal.forEachPending([&n](const JournalLine&) {
      ++n;
      return true;
    }));
    return n;
  };
  const std::string entry = R"({"time":"2026-12-17 08:15:02","containerCode":"C","locationCode":"L"})";
  std::string bytes = "  \n" + entry + "\r\n\t\n";
  std::ofstream(journal.path(), std::ios::binary) << bytes;
  EXPECT_EQ(listed(), 1u);
  EXPECT_EQ(journal.backlog().value().entries, 1u);
  // Grown in place: counted from where the last count stopped, mid-line too. An
  // unfinished line is a record being written, unless it is blank so far.
  std::ofstream(journal.path(), std::ios::binary | std::ios::app) << " ";
  EXPECT_EQ(listed(), 1u);
  EXPECT_EQ(journal.backlog().value().entries, 1u);
  std::ofstream(journal.path(), std::ios::binary | std::ios::app) << "\r\n" << entry << "\n \n{\"ti";
  EXPECT_EQ(listed(), 3u);
  EXPECT_EQ(journal.backlog().value().entries, 3u);
  std::ofstream(journal.path(), std::ios::binary | std::ios::app) << "me\"}\r\n\t\n";
  EXPECT_EQ(listed(), 3u);
  EXPECT_EQ(journal.backlog().value().entries, 3u);

  std::ofstream(journal.rejectedPath(), std::ios::binary) << "\n  \r\n{\"time\":\"x\",\"reason\":\"r\"}\r\n";
  EXPECT_EQ(journal.rejectedEntries().value(), 1u);
}

}  // namespace
