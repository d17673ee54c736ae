// The undelivered-reports journal on real files, with the durability calls seen and
// broken through the FaultyFiles seam.
#include "wms/undelivered_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linesim/wms/wms_sim.h"
#include "support/fake_clock.h"
#include "support/memory_sink.h"
#include "support/temp_dir.h"
#include "wms/faulty_files.h"
#include "wms/report.h"
#include "wms/wms_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-12-17 08:15:02 UTC.
const Clock::WallTime kTime = std::chrono::system_clock::from_time_t(1797495302);

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The journal line of a report with the given code, without its line feed.
std::string entryLine(std::string_view code, Clock::WallTime time = kTime) {
  std::string line = undeliveredLine({time, code, "A-01", "", "HTTP请求失败: refused"});
  line.pop_back();
  return line;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    oldTz_ = tz == nullptr ? std::optional<std::string>() : std::optional<std::string>(tz);
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (oldTz_) {
      setenv("TZ", oldTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  std::string logs() const { return dir_ / "logs"; }
  std::string journalPath() const { return logs() + "/undelivered.jsonl"; }
  Result<std::string> append(UndeliveredJournal& journal, std::string_view code) {
    return journal.append({kTime, code, "A-01", "", "HTTP请求失败: refused"});
  }

  TempDir dir_;
  FaultyFiles files_;
  std::optional<std::string> oldTz_;
};

TEST_F(JournalTest, AppendIsOnDiskBeforeItReturnsAndANewJournalsDirectoryIsSynced) {
  UndeliveredJournal journal(logs(), files_);
  ASSERT_EQ(append(journal, "C1"), journalPath());
  const std::string file = journalPath();
  EXPECT_EQ(files_.calls(),
            (std::vector<std::string>{"open " + file, "write " + file, "fsync " + file, "open " + logs(),
                                      "fsync " + logs(), "close " + logs(), "close " + file}));
  files_.clearCalls();
  ASSERT_EQ(append(journal, "C2"), journalPath());
  EXPECT_EQ(files_.calls(),
            (std::vector<std::string>{"open " + file, "write " + file, "fsync " + file, "close " + file}));
  EXPECT_EQ(readText(file), entryLine("C1") + "\n" + entryLine("C2") + "\n");
}

// reportToWMS gives up on a report and journals it: it may say "recorded" only when the
// line and, for a new journal, its directory entry reached the disk.
TEST_F(JournalTest, ReportToWMSSaysRecordedOnlyWhenTheJournalIsOnDisk) {
  struct Case {
    std::string name, op, suffix;
    int err;
    bool existingJournal;
    std::string cause;  // empty: recorded
  };
  const std::string file = journalPath();
  const std::vector<Case> cases = {
      {"all calls succeed", "", "", 0, false, ""},
      {"fsync of the journal fails", "fsync", "undelivered.jsonl", EIO, true, "fsync " + file + ": Input/output error"},
      {"fsync of a new journal fails", "fsync", "undelivered.jsonl", EIO, false,
       "fsync " + file + ": Input/output error"},
      {"fsync of the directory of a new journal fails", "fsync", "logs", EIO, false,
       "fsync " + logs() + ": Input/output error"},
      {"the disk is full", "write", "undelivered.jsonl", ENOSPC, true, "write " + file + ": No space left on device"},
      {"the journal cannot be opened", "open", "undelivered.jsonl", EACCES, true,
       "open " + file + ": Permission denied"},
  };
  auto sim = linesim::WmsSimulator::start();
  ASSERT_TRUE(sim.has_value());
  (*sim)->setDefault(linesim::WmsAnswer::reply(500, "down"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs());
    fs::create_directories(logs());
    if (c.existingJournal) writeText(file, entryLine("OLD") + "\n");
    Config config;
    config.WMS.APIURL = (*sim)->url();
    config.WMS.LocCode = "A-01";
    FakeClock clock;
    Logger logger(clock);
    auto sink = std::make_shared<MemorySink>();
    logger.setOutput(sink);
    WMSClient client(config, logger);
    UndeliveredJournal journal(logs(), files_);
    files_.clear();
    if (!c.op.empty()) files_.failNext(c.op, c.suffix, c.err);

    reportToWMS(client, logger, clock, journal, "C1", "");

    const LogEntry last = sink->entries().back();
    if (c.cause.empty()) {
      EXPECT_EQ(last, (LogEntry{"warning", "reportToWMS 未送达的条码 C1 已记录到 " + file}));
    } else {
      EXPECT_EQ(last, (LogEntry{"error", "reportToWMS 记录未送达的条码 C1 失败: " + c.cause}));
      for (const std::string& msg : sink->messages()) EXPECT_EQ(msg.find("已记录到"), std::string::npos) << msg;
    }
  }
}

TEST_F(JournalTest, RewriteIsOnDiskBeforeTheRenameAndTheRenameIsSynced) {
  fs::create_directories(logs());
  writeText(journalPath(), entryLine("C1") + "\n" + entryLine("C2") + "\n");
  UndeliveredJournal journal(logs(), files_);
  ASSERT_TRUE(journal.remove(entryLine("C1")));
  const std::string tmp = journalPath() + ".tmp";
  EXPECT_EQ(files_.calls(), (std::vector<std::string>{"open " + tmp, "write " + tmp, "fsync " + tmp, "close " + tmp,
                                                      "rename " + journalPath(), "open " + logs(), "fsync " + logs(),
                                                      "close " + logs()}));
  EXPECT_EQ(readText(journalPath()), entryLine("C2") + "\n");
}

TEST_F(JournalTest, AFailedRewriteLeavesTheOldJournalWhole) {
  struct Case {
    std::string op, suffix;
    int err;
    std::string error;
  };
  const std::string tmp = journalPath() + ".tmp";
  const std::vector<Case> cases = {
      {"open", ".tmp", EACCES, "open " + tmp + ": Permission denied"},
      {"write", ".tmp", ENOSPC, "write " + tmp + ": No space left on device"},
      {"fsync", ".tmp", EIO, "fsync " + tmp + ": Input/output error"},
      {"rename", "undelivered.jsonl", EBUSY, "rename " + tmp + ": Device or resource busy"},
  };
  fs::create_directories(logs());
  const std::string before = entryLine("C1") + "\n" + entryLine("C2") + "\n" + entryLine("C3");  // torn last line
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    writeText(journalPath(), before);
    UndeliveredJournal journal(logs(), files_);
    files_.clear();
    files_.failNext(c.op, c.suffix, c.err);
    const Status removed = journal.remove(entryLine("C1"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, c.error);
    EXPECT_EQ(readText(journalPath()), before);
    EXPECT_FALSE(fs::exists(tmp));

    // The next try, with the fault gone, goes through.
    files_.clear();
    ASSERT_TRUE(journal.remove(entryLine("C1")));
    EXPECT_EQ(readText(journalPath()), entryLine("C2") + "\n" + entryLine("C3") + "\n");
  }
}

TEST_F(JournalTest, AppendsDuringRewritesAreNeverLost) {
  constexpr int kReports = 100;
  UndeliveredJournal journal(logs());
  std::thread station([&] {
    for (int i = 0; i < kReports; ++i) ASSERT_TRUE(append(journal, "C" + std::to_string(i)));
  });
  std::vector<std::string> taken;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (taken.size() < kReports && std::chrono::steady_clock::now() < deadline) {
    const auto lines = journal.entries();
    ASSERT_TRUE(lines) << lines.error().message;
    if (lines->empty()) continue;
    ASSERT_TRUE(journal.remove(lines->front()));
    taken.push_back(lines->front());
  }
  station.join();
  ASSERT_EQ(taken.size(), size_t{kReports});
  for (int i = 0; i < kReports; ++i) EXPECT_EQ(taken[i], entryLine("C" + std::to_string(i)));
  EXPECT_EQ(journal.entries().value(), std::vector<std::string>{});
}

TEST_F(JournalTest, ALineCutShortByACrashStaysALineOfItsOwn) {
  fs::create_directories(logs());
  const std::string torn = R"({"time":"2026-12-17 08:00:00","contai)";
  writeText(journalPath(), entryLine("C0") + "\n\n  \n" + torn);
  UndeliveredJournal journal(logs());
  ASSERT_TRUE(append(journal, "C1"));
  EXPECT_EQ(journal.entries().value(), (std::vector<std::string>{entryLine("C0"), torn, entryLine("C1")}));
}

TEST_F(JournalTest, RejectKeepsTheEntryOrTheRawLineWithTimeAndReason) {
  UndeliveredJournal journal(logs(), files_);
  ASSERT_TRUE(journal.reject(entryLine("C1"), "WMS API返回错误: 400 Bad Request, 响应: no", kTime + 60s));
  const std::string rejected = logs() + "/rejected.jsonl";
  // A new file: its directory entry is synced too.
  EXPECT_EQ(files_.calls(),
            (std::vector<std::string>{"open " + rejected, "write " + rejected, "fsync " + rejected, "open " + logs(),
                                      "fsync " + logs(), "close " + logs(), "close " + rejected}));
  ASSERT_TRUE(journal.reject("{\"time\":\"x\",<b>", "未送达记录无法解析: …", kTime + 120s));
  EXPECT_EQ(
      readText(rejected),
      R"({"time":"2026-12-17 08:16:02","reason":"WMS API返回错误: 400 Bad Request, 响应: no","entry":)" +
          entryLine("C1") + "}\n" +
          R"({"time":"2026-12-17 08:17:02","reason":"未送达记录无法解析: …","line":"{\"time\":\"x\",\u003cb\u003e"})"
          "\n");

  files_.failNext("fsync", "rejected.jsonl", EIO);
  const Status failed = journal.reject(entryLine("C2"), "r", kTime);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "fsync " + rejected + ": Input/output error");
}

TEST_F(JournalTest, BacklogCountsEntriesAndReadsTheOldestTime) {
  UndeliveredJournal journal(logs());
  EXPECT_EQ(journal.backlog().value().entries, 0u);
  EXPECT_FALSE(journal.backlog().value().oldest.has_value());
  fs::create_directories(logs());
  writeText(journalPath(), entryLine("C1", kTime) + "\n" + entryLine("C2", kTime + 5s) + "\n");
  const JournalBacklog backlog = journal.backlog().value();
  EXPECT_EQ(backlog.entries, 2u);
  EXPECT_EQ(backlog.oldest, kTime);
}

TEST(ParseUndeliveredLine, ReadsTheFieldsAndNamesWhatIsWrong) {
  const auto entry = parseUndeliveredLine(
      R"({"time":"2026-12-17 08:15:02","containerCode":"C\"1","locationCode":"A","pictureUrl":"http://p/1.jpg","error":"x"})");
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->containerCode, "C\"1");
  EXPECT_EQ(entry->locationCode, "A");
  EXPECT_EQ(entry->pictureUrl, "http://p/1.jpg");
  EXPECT_TRUE(entry->time.has_value());

  const auto bare = parseUndeliveredLine(R"({"containerCode":"C","locationCode":"A","time":"yesterday"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->pictureUrl, "");
  EXPECT_FALSE(bare->time.has_value());

  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"containerCode":"C"})", "locationCode is missing or not a string"},
      {R"({"containerCode":7,"locationCode":"A"})", "containerCode is missing or not a string"},
      {R"({"containerCode":"C","locationCode":"A","pictureUrl":5})", "pictureUrl is missing or not a string"},
      {R"(["C","A"])", "not a JSON object"},
      {"garbage",
       "not JSON: parse error at line 1, column 1: syntax error while parsing value - invalid literal; last "
       "read: 'g'"},
  };
  for (const auto& [line, error] : bad) {
    const auto parsed = parseUndeliveredLine(line);
    ASSERT_FALSE(parsed) << line;
    EXPECT_EQ(parsed.error().message, error) << line;
  }
}

}  // namespace
