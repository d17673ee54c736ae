// `scanbridgectl trace`: the per-container records of a configuration's log directory,
// as lines people read and as the stored JSON lines.
#include "ctl/trace_command.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "events/event_record.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMidnight = 1765929600000;  // 2025-12-17 00:00:00 UTC

// Returns an empty string when the file cannot be opened, so it can be used in failure messages.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TraceCommand : public ::testing::Test {
 protected:
  // Lays out two day files around a fake noon on 2025-12-17: a delivered record yesterday, a
  // journaled one today. The time zone is fixed to UTC because the expected texts spell out hours
  // and days.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    clock_.setWall(Clock::WallTime{} + std::chrono::milliseconds(kMidnight) + 12h);
    // "./logs" is relative to the configuration's own directory, which is why the day files go
    // under tmp_.
    std::ofstream(tmp_.path() / "config.json") << R"({"log":{"directory":"./logs"},"events":{"keep_days":7}})";
    const fs::path events = tmp_.path() / "logs" / "events";
    fs::create_directories(events);
    EventRecord taken;
    // One hour before midnight plus 5 ms gives 23:00:00.005 on the 16th.
    taken.triggerMs = kMidnight - 3600'000 + 5;
    taken.station = "scanner";
    taken.barcode = "ABC123";
    taken.photo = "20251216/20251216-230000.jpg";
    taken.shot = ShotOutcome::Taken;
    taken.wms = WmsOutcome::Delivered;
    taken.attempts = 1;
    taken.latencyMs = 36.64;
    EventRecord journaled;
    journaled.triggerMs = kMidnight + 8 * 3600'000 + 250;
    journaled.station = "scanner";
    // The trailing newline has to come out escaped, or it would split the record's readable line
    // in two.
    journaled.barcode = "XABC123\n";
    journaled.shot = ShotOutcome::Failed;
    journaled.wms = WmsOutcome::Journaled;
    journaled.attempts = 10;
    journaled.detail = "HTTP请求失败: refused";
    journaled.latencyMs = 80000;
    journaled.ackCode = 5;  // a line with the PLC handshake on, its code not written
    yesterdayLine_ = eventLine(taken);
    todayLine_ = eventLine(journaled);
    std::ofstream(events / "20251216.jsonl") << yesterdayLine_;
    // The half record without a newline is the one unreadable line that the tests below expect to
    // be counted.
    std::ofstream(events / "20251217.jsonl") << todayLine_ << "{\"cut";
  }
  // Adds the configuration path as the last argument. It is a member, so the view stays valid
  // during the call.
  CheckOutcome trace(std::vector<std::string_view> args) {
    args.push_back(configFile_);
    return runTraceCommand(args, clock_);
  }

  TempDir tmp_;
  // Built from tmp_, so it must stay declared after it.
  const std::string configFile_ = tmp_ / "config.json";
  FakeClock clock_;
  std::string yesterdayLine_, todayLine_;
};

TEST_F(TraceCommand, PrintsOneReadableLinePerRecordNewestFirst) {
  const CheckOutcome out = trace({"ABC123"});
  EXPECT_EQ(out.status, 0) << out.err;
  // 36.64 ms is printed as 36.6. The plc part appears only for the record with an ackCode, and
  // detail only where there is one.
  EXPECT_EQ(out.out,
            "2025-12-17 08:00:00.250  \"scanner\"  \"XABC123\\n\"  wms=journaled attempts=10  photo=failed  "
            "latency=80000.0ms  plc=5(not written)  detail=\"HTTP请求失败: refused\"\n"
            "2025-12-16 23:00:00.005  \"scanner\"  \"ABC123\"  wms=delivered attempts=1  "
            "photo=\"20251216/20251216-230000.jpg\"  latency=36.6ms\n");
  EXPECT_EQ(out.err, "skipped 1 unreadable lines\n");
}

TEST_F(TraceCommand, JsonDaysAndLimit) {
  // With --json the stored lines come out byte for byte, the newest first.
  EXPECT_EQ(trace({"ABC", "--json"}).out, todayLine_ + yesterdayLine_);
  EXPECT_EQ(trace({"ABC", "--json", "--limit", "1"}).out, todayLine_);
  // Days are calendar days: yesterday's record is only 13 hours old at noon, yet --days 1 leaves
  // it out.
  EXPECT_EQ(trace({"ABC", "--json", "--days", "1"}).out, todayLine_);
  const CheckOutcome clamped = trace({"ABC", "--json", "--days", "99"});
  EXPECT_EQ(clamped.out, todayLine_ + yesterdayLine_);
  EXPECT_EQ(clamped.err, "note: days clamped to 7\nskipped 1 unreadable lines\n") << "events.keep_days is 7";
}

TEST_F(TraceCommand, NoneFoundIsOneUsageErrorsAreTwo) {
  const CheckOutcome none = trace({"NOPE"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.out.empty());
  EXPECT_NE(none.err.find("no records whose barcode contains \"NOPE\" in the last 7 days"), std::string::npos)
      << none.err;
  // Called directly, because trace() would add the configuration path and that would count as the
  // barcode.
  EXPECT_EQ(runTraceCommand({}, clock_).status, 2);
  EXPECT_EQ(runTraceCommand({"--json"}, clock_).status, 2);
  const CheckOutcome bad = trace({"ABC", "--days", "x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("days: not a whole number: x\nusage: scanbridgectl trace BARCODE")) << bad.err;
  const std::string missing = tmp_ / "missing.json";
  // A configuration that cannot be loaded is status 1, not a usage error.
  EXPECT_EQ(runTraceCommand({"ABC", missing}, clock_).status, 1);
}

TEST_F(TraceCommand, TheBinaryFindsTheConfigurationInItsWorkingDirectory) {
  // The binary looks back from the real today.
  EventRecord now;
  now.triggerMs = epochMillis(std::chrono::system_clock::now());
  now.station = "s7";
  now.barcode = "NOW-ABC123";
  const std::string nowLine = eventLine(now);
  std::ofstream(tmp_.path() / "logs" / "events" / eventFileName(std::chrono::system_clock::now()),
                std::ios::binary | std::ios::app)
      << nowLine;
  // No configuration is named, so the cd is what lets the binary find it.
  const std::string command = fmt::format("cd '{}' && '{}' trace ABC123 --json >out.txt 2>err.txt", tmp_.path().string(),
                                          SCANBRIDGECTL_BINARY);
  // The child inherits TZ=UTC from SetUp, so it agrees with this test on today's file name.
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(tmp_.path() / "err.txt");
  const std::string out = readFile(tmp_.path() / "out.txt");
  // Only the start is compared: the fixture's records match ABC123 as well and would follow if the
  // real date were within their days.
  EXPECT_EQ(out.substr(0, nowLine.size()), nowLine);
  const int usage = std::system(fmt::format("'{}' trace >/dev/null 2>&1", SCANBRIDGECTL_BINARY).c_str());
  ASSERT_TRUE(WIFEXITED(usage));
  EXPECT_EQ(WEXITSTATUS(usage), 2);
}

}  // namespace
