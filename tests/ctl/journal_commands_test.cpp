// `scanbridgectl journal` in this process, on files written by hand: what a damaged line
// holds reaches the terminal escaped, status counts the entries list shows, --since takes
// real dates only, and rejected lines ending in CR LF go back like the others.
#include "ctl/journal_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.h"
#include "wms/undelivered_journal.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-12-17 08:15:02 UTC.
const Clock::WallTime kTime = std::chrono::system_clock::from_time_t(1797495302);

// Binary mode keeps CR LF and raw control bytes exactly as given. An existing file is replaced,
// and the temporary stream closes at the end of the statement, so a command run next sees the
// whole text.
void writeText(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A missing file and an empty one both come back as an empty string.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A journal line of the service, without its line feed.
std::string entry(std::string_view code) {
  std::string line = undeliveredLine({kTime, code, "L-1", "", "HTTP请求失败: refused"});
  // Drops the line feed so that each test can choose its own line ending.
  line.pop_back();
  return line;
}

// A record of rejected.jsonl as the service writes it, without its line feed.
std::string rejected(std::string_view time, std::string_view code) {
  // Doubled braces are literal ones for fmt. The entry goes in as a nested JSON object, not as a
  // quoted string.
  return fmt::format(R"({{"time":"{}","reason":"WMS API返回错误: 400 Bad Request","entry":{}}})", time, entry(code));
}

// `spaces` spaces and `end`.
std::string blankLine(size_t spaces, std::string_view end) {
  std::string line(spaces, ' ');
  line.append(end);
  return line;
}

class JournalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because setenv may invalidate the pointer from getenv. An unset TZ
    // leaves oldTz_ empty, which TearDown tells apart from a TZ set to "".
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    fs::create_directories(logs());
    // The log directory is relative, and the tests expect it to resolve beside config.json, that
    // is, to logs().
    writeText(config(), R"({"protocol":"s7","log":{"directory":"./logs"}})");
  }
  void TearDown() override {
    if (oldTz_) {
      setenv("TZ", oldTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps the zone it last read, so it has to be told again after TZ changes back.
    tzset();
  }
  fs::path logs() const { return work_.path() / "logs"; }
  fs::path config() const { return work_.path() / "config.json"; }
  // `journal <command> <config.json> <more...>`.
  CheckOutcome run(std::string_view command, std::vector<std::string_view> more = {}) const {
    // args holds only views, so this string must outlive the call; a view of the temporary from
    // config() would dangle.
    const std::string file = config().string();
    std::vector<std::string_view> args{command, file};
    args.insert(args.end(), more.begin(), more.end());
    return runJournalCommand(args);
  }

  TempDir work_;
  std::optional<std::string> oldTz_;
};

TEST_F(JournalCommands, ListShowsDamagedBytesEscaped) {
  // The middle line holds raw ESC, BEL and 0xff bytes and ends in CR LF; the CR belongs to the
  // ending and is not listed. "C\x1b" "2" is split because the hex escape would otherwise take the
  // 2 as a further digit.
  writeText(logs() / "undelivered.jsonl",
            entry("C1") + "\n" + "{\"x\":\"\x1b[2J\x1b]0;owned\x07\"}\xff\r\n" + entry("C\x1b" "2") + "\n");
  const CheckOutcome list = run("list");
  EXPECT_EQ(list.status, 0) << list.err;
  // The service's own lines hold no control bytes (JSON escapes them) and come out as they are.
  EXPECT_EQ(list.out, entry("C1") + "\n" + "{\"x\":\"\\x1b[2J\\x1b]0;owned\\x07\"}\\xff\n" + entry("C\x1b" "2") + "\n");
  EXPECT_NE(entry("C\x1b" "2").find("\\u001b"), std::string::npos);
}

TEST_F(JournalCommands, StatusCountsTheEntriesListShows) {
  const std::vector<std::string> journals = {
      entry("C1") + "\n" + entry("C2") + "\n",
      entry("C1") + "\n   \n\t\n\n" + entry("C2") + "\n \r\n",
      "  \n" + entry("C1") + "\r\n\r\n" + entry("C2") + "\r\n",
      "\t \n\n",
      // A line too long to read whole is an entry, blank or not.
      blankLine(kMaxJournalLine + 1, "\n") + entry("C1") + "\n",
      blankLine(kMaxJournalLine, "\r\n") + entry("C1") + "\n",
  };
  for (const std::string& journal : journals) {
    // Cut to 200 characters, since the overlong lines would flood a failure message.
    SCOPED_TRACE(journal.substr(0, 200));
    writeText(logs() / "undelivered.jsonl", journal);
    const CheckOutcome list = run("list");
    ASSERT_EQ(list.status, 0) << list.err;
    // list ends each entry with one line feed, so counting them counts entries.
    const auto shown = std::count(list.out.begin(), list.out.end(), '\n');
    const CheckOutcome status = run("status");
    ASSERT_EQ(status.status, 0) << status.err;
    // Blank lines add to the bytes but not to the entries: "\t \n\n" gives 0 entries, 4 bytes.
    EXPECT_NE(status.out.find(fmt::format("\npending: {} entries, {} bytes\n", shown, journal.size())),
              std::string::npos)
        << status.out;
  }
  // Blank lines of rejected.jsonl are no records either.
  writeText(logs() / "rejected.jsonl", rejected("2026-12-17 08:16:02", "R1") + "\r\n \n\r\n");
  const CheckOutcome status = run("status");
  EXPECT_NE(status.out.find("\nrejected: 1 entries in "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\nnewest rejection: WMS API返回错误: 400 Bad Request\n"), std::string::npos) << status.out;
}

TEST_F(JournalCommands, StatusShowsAReasonWithControlCharactersEscaped) {
  writeText(logs() / "rejected.jsonl",
            R"({"time":"2026-12-17 08:16:02","reason":"bad\u001b[31m red","entry":)" + entry("R1") + "}\n");
  const CheckOutcome status = run("status");
  EXPECT_NE(status.out.find("\nnewest rejection: bad\\x1b[31m red\n"), std::string::npos) << status.out;
}

TEST_F(JournalCommands, SinceTakesRealLocalDatesAndTimesOnly) {
  writeText(logs() / "rejected.jsonl", rejected("2028-02-29 10:00:00", "R1") + "\n");
  // Some values have the right shape but name no real date or time, such as 2026-02-29 in a year
  // that is not a leap year; the others have the wrong shape, like the one-digit hour or the
  // missing seconds.
  for (const std::string_view since :
       {"2026-13-45", "2026-12-17 25:00:00", "2026-02-30", "2026-02-29", "2026-12-17T09:00:00", "2026-12-17 9:00:00",
        "2026-12-17 09:00", "20261217", "1797495302000", ""}) {
    SCOPED_TRACE(since);
    const CheckOutcome refused = run("retry-rejected", {"--since", since});
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(refused.err.starts_with(fmt::format(
        "--since: not a date and time (\"YYYY-MM-DD\" or \"YYYY-MM-DD hh:mm:ss\", local): {}\nusage: ", since)))
        << refused.err;
  }
  // The bound is one second past the record's 10:00:00, so nothing moves and the record is still
  // there for the next call. A date alone starts early enough that day to include it.
  EXPECT_EQ(run("retry-rejected", {"--since", "2028-02-29 10:00:01"}).out,
            fmt::format("moved 0 entries from {0}/rejected.jsonl back to {0}/undelivered.jsonl\n", logs().string()));
  EXPECT_EQ(run("retry-rejected", {"--since", "2028-02-29"}).out,
            fmt::format("moved 1 entries from {0}/rejected.jsonl back to {0}/undelivered.jsonl\n", logs().string()));
}

TEST_F(JournalCommands, RejectedLinesEndingInCrLfGoBackLikeTheOthers) {
  const std::string early = rejected("2026-12-17 08:16:02", "R1") + "\r\n";
  writeText(logs() / "rejected.jsonl", early + rejected("2026-12-17 10:00:00", "R2") + "\r\n");
  // The bound lies between 08:16:02 and 10:00:00, so only R2 moves.
  const CheckOutcome later = run("retry-rejected", {"--since", "2026-12-17 09:00:00"});
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_TRUE(later.out.starts_with("moved 1 entries from ")) << later.out;
  EXPECT_EQ(run("list").out, entry("R2") + "\n");
  // The record left behind keeps its bytes, CR LF included.
  EXPECT_EQ(readText(logs() / "rejected.jsonl"), early);

  EXPECT_TRUE(run("retry-rejected").out.starts_with("moved 1 entries from "));
  // R1 is the older rejection but comes second, because moved entries are appended to the journal.
  EXPECT_EQ(run("list").out, entry("R2") + "\n" + entry("R1") + "\n");
  EXPECT_EQ(readText(logs() / "rejected.jsonl"), "");
}

}  // namespace
