// The writer of reports held in memory when no redelivery runs: every 30 s on the clock it
// writes what the journal could not take, once the disk takes it again.
#include "wms/held_reports.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/memory_sink.h"
#include "support/temp_dir.h"
#include "wms/faulty_files.h"

namespace {

using namespace std::chrono_literals;

class HeldReportWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { logger.setOutput(sink); }

  TempDir dir;
  FakeClock clock;
  Logger logger{clock};
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  FaultyFiles files;
  UndeliveredJournal journal{dir / "logs", files};
};

TEST_F(HeldReportWriterTest, WritesTheHeldReportsEveryThirtySecondsOnceTheDiskTakesThem) {
  files.failNext("write", "undelivered.jsonl", ENOSPC, -1);
  ASSERT_FALSE(journal.append({clock.now(), "H1", "A-01", "", "HTTP请求失败: refused"}));
  ASSERT_EQ(journal.heldCount(), 1u);

  HeldReportWriter writer(logger, clock, journal);
  ASSERT_TRUE(writer.start());
  clock.awaitBlocked(1);
  clock.advance(29s);
  clock.awaitBlocked(1);
  EXPECT_TRUE(sink->messages().empty());  // not due yet
  clock.advance(1s);
  clock.awaitBlocked(1);  // the disk is still full: still held
  EXPECT_EQ(journal.heldCount(), 1u);
  files.clear();
  clock.advance(30s);
  clock.awaitBlocked(1);
  writer.stop();

  EXPECT_EQ(journal.heldCount(), 0u);
  std::vector<std::string> lines;
  EXPECT_TRUE(journal.forEachPending([&](const JournalLine& line) {
    lines.push_back(line.text);
    return true;
  }));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("containerCode":"H1")"), std::string::npos);
  const std::vector<std::string> messages = sink->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "HeldReportWriter 内存暂存的 1 条未送达记录仍无法写入, 30秒后重试: write " + journal.path() +
                             ": No space left on device");
  EXPECT_EQ(messages[1], "HeldReportWriter 内存暂存的 1 条未送达记录已写入 " + journal.path());
}

// Nothing held: a look writes and logs nothing.
TEST_F(HeldReportWriterTest, ALookWithNothingHeldDoesNothing) {
  HeldReportWriter writer(logger, clock, journal);
  EXPECT_EQ(writer.writeOnce(), 0u);
  EXPECT_TRUE(files.calls().empty());
  EXPECT_TRUE(sink->messages().empty());
}

}  // namespace
