/*
 * Checks that appended event records land in one file per day, that a failed write costs only its
 * own record, and that a listener is told of each one. The fixture joins an EventLog to a fake
 * clock, which decides the day file, and to a memory sink, which holds whatever the log reports.
 * Tests append, then read the day file back or take the sink's lines.
 */
#include "events/event_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/event_lines.h"
#include "support/fake_clock.h"
#include "support/memory_sink.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The trigger time is the same for each record, so it cannot be what selects the day file; only
// the clock at the time of writing can.
EventRecord recordOf(std::string barcode, WmsOutcome wms) {
  EventRecord record;
  record.triggerMs = 1765961234567;
  record.station = "s7";
  record.locCode = "LINE-01";
  record.barcode = std::move(barcode);
  record.wms = wms;
  record.attempts = wms == WmsOutcome::Delivered ? 1 : 0;
  return record;
}

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override { logger.setOutput(sink); }

  fs::path eventsDir() const { return dir.path() / "events"; }
  // Follows the clock, so a test must take the path before it advances the time.
  fs::path dayFile() const { return eventsDir() / eventFileName(clock.now()); }

  TempDir dir;
  FakeClock clock;
  Logger logger{clock};
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  // Built from dir, logger and clock, so it must be declared after them.
  EventLog events{dir.path().string(), logger, clock};
};

TEST_F(EventLogTest, EachRecordGoesToTheDayFileOfItsWriting) {
  const fs::path firstDay = dayFile();
  events.append(recordOf("ABC123", WmsOutcome::Delivered));
  clock.advance(24h);
  const fs::path nextDay = dayFile();
  ASSERT_NE(firstDay, nextDay);
  events.append(recordOf("ABC124", WmsOutcome::NotSent));

  const auto first = readEventFile(firstDay);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].barcode, "ABC123");
  EXPECT_EQ(first[0].wms, WmsOutcome::Delivered);
  const auto next = readEventFile(nextDay);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].barcode, "ABC124");
  EXPECT_EQ(next[0].wms, WmsOutcome::NotSent);
  EXPECT_TRUE(sink->entries().empty());
}

TEST_F(EventLogTest, AFailedWriteIsOneErrorLineAndTheNextRecordIsWritten) {
  // A file where the events folder belongs: the folder cannot be made.
  std::ofstream(eventsDir()) << "in the way";
  events.append(recordOf("LOST", WmsOutcome::Delivered));
  // take() also empties the sink, so the check at the end sees only what the second append logged.
  const auto lines = sink->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_TRUE(lines[0].msg.starts_with("EventLog 写入事件记录失败: ")) << lines[0].msg;

  // Once the obstacle is gone the same EventLog has to make the folder itself.
  fs::remove(eventsDir());
  events.append(recordOf("KEPT", WmsOutcome::Delivered));
  const auto written = readEventFile(dayFile());
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].barcode, "KEPT");
  EXPECT_TRUE(sink->entries().empty());
}

TEST_F(EventLogTest, TheListenerHearsEachRecordWithItsLine) {
  std::vector<std::string> heard;
  events.setListener([&heard](const EventRecord& record, std::string_view line) {
    heard.push_back(record.barcode + " " + std::string(line));
  });
  const EventRecord record = recordOf("ABC123", WmsOutcome::Journaled);
  events.append(record);
  std::string line = eventLine(record);
  // eventLine ends with a newline, which the listener's line does not carry.
  line.pop_back();
  EXPECT_EQ(heard, std::vector<std::string>{"ABC123 " + line});
}

}  // namespace
