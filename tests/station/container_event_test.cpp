// The event record each rising edge of a memory-barcode station becomes: the outcome the
// report returned, or why nothing was sent, with the trigger time and the station's share.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/event_log.h"
#include "station/trigger_loop.h"
#include "support/event_lines.h"
#include "support/fake_clock.h"
#include "support/memory_sink.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A device whose trigger is set once and whose barcode read takes 40 ms.
class ScriptedBarcodeDevice final : public BarcodeDevice {
 public:
  explicit ScriptedBarcodeDevice(FakeClock& clock) : clock_(clock) {}
  bool IsConnected() const override { return true; }
  Status Connect() override { return {}; }
  void Disconnect() override {}
  // Reports the trigger as set on each read, so whether a pass sees a rising edge depends solely
  // on the last state that edge() resets beforehand.
  Result<bool> ReadTrigger() override {
    // These 10 ms pass before the answer, so the trigger time lies 10 ms after the start of the
    // pass; edge() relies on the same figure for edgeWall.
    clock_.advance(10ms);
    return true;
  }
  Result<std::string> ReadBarcodeString() override {
    // The time passes whether or not the read succeeds, which is why a failed read still shows a
    // latency of 40 ms.
    clock_.advance(40ms);
    if (!barcode) return fail("读取DB块失败: timeout");
    return *barcode;
  }
  // An empty string is different: the read succeeds and yields an empty barcode, which takes
  // another path and gets another detail text.
  std::optional<std::string> barcode;  // nothing: the read fails

 private:
  FakeClock& clock_;
};

class ContainerEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger.setOutput(sink);
    config.WMS.LocCode = "L-7";
  }

  // One pass with a rising edge; the report takes 2 s and says it spent `spent` of them.
  std::vector<EventRecord> edge(std::optional<std::string> barcode, ReportResult result,
                                std::chrono::nanoseconds spent = 2s) {
    device.barcode = std::move(barcode);
    // The device outlives each loop and its trigger always reads true, so without this reset a
    // second call would find no rising edge.
    device.setLastTriggerState(false);
    // Replaces the 0s that the callers' tables put in this field.
    result.spent = spent;
    StationContext context{config,
                           logger,
                           clock,
                           [&](std::string_view, std::string_view url, Clock::WallTime trigger) {
                             EXPECT_EQ(url, "");
                             triggers.push_back(trigger);
                             // The report's duration as the station sees it, independent of
                             // `spent`; a gap between the two is counted as the station's own
                             // time.
                             clock.advance(2s);
                             return result;
                           },
                           metrics,
                           nullptr,
                           &events};
    TriggerLoop loop(device, {}, memoryBarcodeEvent(device, "Test.Start", StationKind::Modbus, false, context),
                     TriggerLoopPolicy{1s, {"Test.Start", "正在连接...", "连接失败"}}, logger, clock, metrics);
    // Has to be taken before pollOnce(), which moves the clock on.
    edgeWall = clock.now() + 10ms;  // when the trigger read answers
    loop.pollOnce();
    // Returns the records of all passes so far in this test, oldest first, not just the one from
    // this pass.
    return readEventDirectory(dir.path() / "events");
  }

  // The order of these members matters: the event log takes the directory, logger and clock in its
  // initialiser, and the device takes the clock, so they must be declared first.
  TempDir dir;
  Config config;
  FakeClock clock;
  Logger logger{clock};
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Metrics metrics;
  EventLog events{dir.path().string(), logger, clock};
  ScriptedBarcodeDevice device{clock};
  std::vector<Clock::WallTime> triggers;
  Clock::WallTime edgeWall;
};

TEST_F(ContainerEventTest, EachReportOutcomeIsRecordedWithItsAttemptsAndError) {
  const std::vector<ReportResult> cases = {
      {WmsOutcome::Delivered, 1, "", 0s},
      {WmsOutcome::Journaled, 10, "HTTP请求失败: refused", 0s},
      {WmsOutcome::Held, 10, "WMS API返回错误: 503 Service Unavailable, 响应: busy", 0s},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto records = edge("BOX-" + std::to_string(i), cases[i]);
    ASSERT_EQ(records.size(), i + 1);
    const EventRecord& r = records.back();
    EXPECT_EQ(r.triggerMs, epochMillis(edgeWall));
    EXPECT_EQ(triggers.back(), edgeWall) << "the report carries the trigger time";
    EXPECT_EQ(r.station, "modbus");
    EXPECT_EQ(r.locCode, "L-7");
    EXPECT_EQ(r.barcode, "BOX-" + std::to_string(i));
    EXPECT_EQ(r.shot, ShotOutcome::Off);
    EXPECT_EQ(r.photo, "");
    EXPECT_EQ(r.wms, cases[i].outcome);
    EXPECT_EQ(r.attempts, cases[i].attempts);
    EXPECT_EQ(r.detail, cases[i].lastError);
    // 40 ms + 2000 ms; the 10 ms of the trigger read fall before the trigger time and do not
    // count.
    EXPECT_DOUBLE_EQ(r.latencyMs, 2040.0);  // the read and the report
    // 2040 ms less the 40 ms barcode read and the 2000 ms the report says it spent leaves nothing
    // for the station.
    EXPECT_DOUBLE_EQ(r.stationMs, 0.0);
  }
}

TEST_F(ContainerEventTest, TheStationsShareIsTheLatencyLessItsWaits) {
  // The report function takes 2 s of which the report itself spent 1.5 s.
  const auto records = edge("BOX-1", {WmsOutcome::Delivered, 1, "", 0s}, 1500ms);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_DOUBLE_EQ(records[0].latencyMs, 2040.0);
  // 2040 - 40 - 1500: the half second the report function took beyond its reported time is charged
  // to the station.
  EXPECT_DOUBLE_EQ(records[0].stationMs, 500.0);
}

TEST_F(ContainerEventTest, ANotSentEdgeSaysWhy) {
  auto records = edge(std::nullopt, {});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].wms, WmsOutcome::NotSent);
  EXPECT_EQ(records[0].barcode, "");
  EXPECT_EQ(records[0].attempts, 0);
  EXPECT_EQ(records[0].detail, "读取条码失败: 读取DB块失败: timeout");
  EXPECT_DOUBLE_EQ(records[0].latencyMs, 40.0);
  // The whole latency was the wait for the device, so the station's share is zero here too.
  EXPECT_DOUBLE_EQ(records[0].stationMs, 0.0);

  records = edge("", {});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].wms, WmsOutcome::NotSent);
  EXPECT_EQ(records[1].detail, "读取到的条码为空");
  // Only the report callback fills this list, so it proves that neither the failed nor the empty
  // read got as far as a report.
  EXPECT_TRUE(triggers.empty()) << "nothing was reported";
}

TEST_F(ContainerEventTest, WithoutAnEventLogNothingIsWritten) {
  device.barcode = "BOX-1";
  // The list stops at metrics, leaving the event log pointer out. The fixture's own EventLog still
  // exists on the same directory, so the check below also relies on its construction creating no
  // "events" directory.
  StationContext context{config, logger, clock,
                         [](std::string_view, std::string_view, Clock::WallTime) { return ReportResult{}; }, metrics};
  TriggerLoop loop(device, {}, memoryBarcodeEvent(device, "Test.Start", StationKind::S7, false, context),
                   TriggerLoopPolicy{1s, {"Test.Start", "正在连接...", "连接失败"}}, logger, clock, metrics);
  loop.pollOnce();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "events"));
}

}  // namespace
