// The handshake with the PLC program and the box counter, through the Modbus and S7
// stations against the in-process device simulators; pauses go through a FakeClock,
// reports return what each case asks for, and event records go to a temporary directory.
#include "station/handshake.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/event_log.h"
#include "linesim/modbus/modbus_simulator.h"
#include "linesim/s7/s7_plc_simulator.h"
#include "modbus/modbus_test_support.h"
#include "station/modbus_station.h"
#include "station/s7_station.h"
#include "support/event_lines.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

using linesim::ModbusFault;
using linesim::ModbusSimulator;
using modbus_test::MemorySink;
using namespace std::chrono_literals;

// Both lie clear of the barcode, which SetUp stores from register 10 on.
constexpr uint16_t kAckRegister = 20;
constexpr uint16_t kCounterRegister = 21;

// Runs a Modbus station against a simulated device. The member order carries the lifetimes: the
// station is declared last and so destroyed first, while the simulator, logger, event log and
// context it works with still exist.
class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ModbusSimulator::start();
    ASSERT_TRUE(started) << started.error().message;
    sim = std::move(*started);
    config = modbus_test::deviceConfig(sim->port());
    config.Modbus.AckRegister = kAckRegister;
    config.Modbus.AckFunCode = 6;
    logger.setOutput(sink);
    sim->setString(ModbusSimulator::Table::HoldingRegisters, 10, "BOX-1");
  }

  // Builds a new station from the current config, so a test changes settings first and calls this
  // afterwards. The new station also starts with no remembered trigger, so a coil already set
  // counts as a rising edge. A reference from an earlier call dangles once this is called again.
  ModbusConnector& station() {
    station_ = std::make_unique<ModbusConnector>(context);
    return *station_;
  }

  // The codes written to the handshake register, in order.
  std::vector<uint16_t> codes() const {
    std::vector<uint16_t> out;
    for (const auto& w : sim->writes()) {
      // Accepts a single-register write by either function 6 or 16. Writes the simulator refused
      // do not show up in writes(), so this lists only codes that reached the register.
      if (w.address == kAckRegister && w.values.size() == 1) out.push_back(w.values[0]);
    }
    return out;
  }

  std::vector<EventRecord> records() const { return readEventDirectory(dir.path() / "events"); }

  std::unique_ptr<ModbusSimulator> sim;
  Config config;
  FakeClock clock;
  Logger logger{clock};
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  TempDir dir;
  EventLog events{dir.path().string(), logger, clock};
  Metrics metrics;
  // What the report callback returns. Left at its default it counts as delivered, which is why
  // tests that never set it expect the final code 2.
  ReportResult result;
  std::vector<std::string> reports;
  StationContext context{config,
                         logger,
                         clock,
                         [this](std::string_view barcode, std::string_view, Clock::WallTime) {
                           reports.emplace_back(barcode);
                           return result;
                         },
                         metrics,
                         nullptr,
                         &events};
  std::unique_ptr<ModbusConnector> station_;
};

TEST_F(HandshakeTest, TheCodesFollowTheBoxFromRisingEdgeToReady) {
  ModbusConnector& s = station();
  s.pollOnce();  // trigger low at start: the word may hold a code from before, so Ready
  EXPECT_EQ(codes(), std::vector<uint16_t>{0});
  sim->setCoil(0, true);
  s.pollOnce();  // Busy, then the final code once the report is done
  // Both codes come from one pass because the report runs inside pollOnce(); the PLC sees Busy for
  // as long as the report takes.
  EXPECT_EQ(codes(), (std::vector<uint16_t>{0, 1, 2}));
  s.pollOnce();  // the PLC has not lowered the trigger yet: nothing more to write
  s.pollOnce();
  EXPECT_EQ(codes().size(), 3u);
  sim->setCoil(0, false);
  s.pollOnce();
  // A second pass with the trigger low must not write Ready again.
  s.pollOnce();
  EXPECT_EQ(codes(), (std::vector<uint16_t>{0, 1, 2, 0}));
  EXPECT_EQ(reports, std::vector<std::string>{"BOX-1"});

  const auto r = records();
  ASSERT_EQ(r.size(), 1u);
  // The record keeps the final code of the box; the Ready written afterwards does not replace it.
  EXPECT_EQ(r[0].ackCode, 2);
  EXPECT_TRUE(r[0].ackWritten);
  EXPECT_EQ(metrics.handshakeWrites.value(), 4u);
  EXPECT_EQ(metrics.handshakeWriteFailures.value(), 0u);
  uint64_t timed = 0;
  // The bound is inclusive because there is one bucket more than there are bounds, for values
  // above the last one. Summing them all makes the check independent of how long the box took.
  for (size_t i = 0; i <= LatencyHistogram::kBounds.size(); ++i) timed += metrics.handshakeFinal.bucket(i);
  EXPECT_EQ(timed, 1u) << "one rising edge to final code";
  const auto lines = sink->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info ModbusConnector.Start 已写入握手码 2 (delivered)"), lines.end());
}

TEST_F(HandshakeTest, EachOutcomeHasItsFinalCode) {
  struct Case {
    std::string name;
    std::string barcode;
    ReportResult result;
    int64_t funCode;
    uint16_t code;
  };
  // A journaled report gives two codes: with the last field true the WMS itself refused the box
  // and the code is 4, with false the WMS was not reached and it is 5. The empty barcode never
  // gets to a report, so its result is left blank.
  const std::vector<Case> cases = {
      {"delivered", "BOX-1", {WmsOutcome::Delivered, 1, ""}, 6, 2},
      {"delivered by function 16", "BOX-1", {WmsOutcome::Delivered, 1, ""}, 16, 2},
      {"empty barcode", "", {}, 6, 3},
      {"refused by the WMS", "BOX-1", {WmsOutcome::Journaled, 1, "WMS API返回业务错误", 0s, true}, 6, 4},
      {"journaled", "BOX-1", {WmsOutcome::Journaled, 1, "HTTP请求失败", 0s, false}, 6, 5},
      {"held", "BOX-1", {WmsOutcome::Held, 10, "HTTP请求失败", 0s, false}, 6, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config.Modbus.AckFunCode = c.funCode;
    // The NUL ends the barcode. In the empty case it is also the only byte written, and it keeps
    // the "BOX-1" of the case before from being read again.
    sim->setString(ModbusSimulator::Table::HoldingRegisters, 10, c.barcode + std::string(1, '\0'));
    result = c.result;
    sim->clearWrites();
    sim->setCoil(0, true);
    // A new station for each case picks up the changed function code and sees the set coil as a
    // new rising edge, although no pass ever saw the coil low.
    ModbusConnector& s = station();
    s.pollOnce();
    const auto writes = sim->writes();
    // Just Busy and the final code: the first pass already finds the trigger set, so no Ready
    // comes before them.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].values, std::vector<uint16_t>{1});
    EXPECT_EQ(writes[1].values, std::vector<uint16_t>{c.code});
    EXPECT_EQ(writes[1].function, c.funCode);
    EXPECT_EQ(records().back().ackCode, c.code);
    sim->setCoil(0, false);
  }
}

TEST_F(HandshakeTest, AFailedWriteIsMadeAgainWhileTheTriggerStaysSet) {
  ModbusConnector& s = station();
  // This pass sees the trigger low and writes the Ready that begins each list of codes below.
  s.pollOnce();
  // Busy and the final code are refused; the report goes ahead regardless.
  sim->setFault(ModbusFault::writeRefused(4), 2);
  sim->setCoil(0, true);
  s.pollOnce();
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(codes(), std::vector<uint16_t>{0});
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].ackCode, 2);
  // The record is written in the same pass as the report and tells that the code did not get
  // through; the later retry adds no second record.
  EXPECT_FALSE(records()[0].ackWritten);
  s.pollOnce();  // trigger still set: the final code is written now
  // The fault covered two writes and is used up, so this one succeeds. Only the final code is made
  // up for; the refused Busy is out of date and is not sent again.
  EXPECT_EQ(codes(), (std::vector<uint16_t>{0, 2}));
  // One for Busy and one for the final code; the retry succeeded and does not count.
  EXPECT_EQ(metrics.handshakeWriteFailures.value(), 2u);
  EXPECT_EQ(reports.size(), 1u) << "the box is reported once";

  sim->setCoil(0, false);
  s.pollOnce();
  EXPECT_EQ(codes(), (std::vector<uint16_t>{0, 2, 0}));

  // A PLC that gives up waiting lowers the trigger: Ready replaces a code never written.
  sim->setFault(ModbusFault::writeRefused(4), 2);
  sim->setCoil(0, true);
  s.pollOnce();
  sim->setCoil(0, false);
  s.pollOnce();
  // The second box adds only a Ready. Its 2 was refused, and after the trigger fell it would have
  // been a stale answer for the next box.
  EXPECT_EQ(codes(), (std::vector<uint16_t>{0, 2, 0, 0}));
  const auto lines = sink->lines();
  // Matched by prefix, since the line goes on with the error text. The prefix names code 2, so the
  // refused Busy writes are not counted.
  const auto failures = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("error ModbusConnector.Start 写入握手码 2 (delivered) 失败");
  });
  EXPECT_EQ(failures, 2) << "once per box whose code was refused, not once per attempt";
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info ModbusConnector.Start 重试写入握手码 2 (delivered) 成功"),
            lines.end());
}

TEST_F(HandshakeTest, WithoutTheSettingsNothingIsWrittenAndNoCounterIsRead) {
  // Has to precede station(), which builds the station from these settings.
  config.Modbus.AckRegister = kSettingOff;
  ModbusConnector& s = station();
  sim->setCoil(0, true);
  s.pollOnce();
  sim->setCoil(0, false);
  s.pollOnce();
  EXPECT_TRUE(sim->writes().empty());
  // In a Modbus TCP frame the function code follows the 7-byte header, so it is byte 7; 6 is the
  // write of a single register.
  for (const auto& request : sim->requests()) EXPECT_NE(request[7], 6) << "no write";
  ASSERT_EQ(records().size(), 1u);
  // -1 stands for no code at all, as 0 is already Ready.
  EXPECT_EQ(records()[0].ackCode, -1);
  EXPECT_EQ(metrics.handshakeWrites.value(), 0u);
}

TEST_F(HandshakeTest, BoxesTheCounterShowsPassingUnseenAreRecordedAsMissed) {
  config.Modbus.AckRegister = kSettingOff;
  config.Modbus.BoxCounterRegister = kCounterRegister;
  ModbusConnector& s = station();
  // Counter 7 at the first box, 8 at the next (none missed), 11 at the third: two missed.
  for (const uint16_t counter : {7, 8, 11}) {
    // The counter is set before the coil, as a PLC program would do it: the station reads it in
    // the pass that sees the rising edge.
    sim->setHoldingRegister(kCounterRegister, counter);
    sim->setCoil(0, true);
    s.pollOnce();
    sim->setCoil(0, false);
    // This pass lets the station see the trigger low; without it the next box would be no rising
    // edge.
    s.pollOnce();
  }
  const auto r = records();
  // Three boxes and one extra record for the gap, which covers both missed boxes and comes before
  // the box that revealed it.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[2].wms, WmsOutcome::Missed);
  EXPECT_EQ(r[2].boxCounterBefore, 8);
  EXPECT_EQ(r[2].boxCounter, 11);
  EXPECT_EQ(r[2].missed, 2);
  EXPECT_EQ(r[2].barcode, "");
  EXPECT_EQ(r[3].wms, WmsOutcome::Delivered) << "the box that showed the gap is handled as usual";
  EXPECT_EQ(metrics.boxesMissed.value(), 2u);
  const auto lines = sink->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "error ModbusConnector.Start 箱计数从 8 跳到 11: 2 个箱子未被检测到"),
            lines.end());
}

TEST(BoxCounterTest, StepsBetweenRisingEdges) {
  struct Case {
    uint16_t before, after;
    uint32_t missed;  // 0: nothing missed
  };
  // The step is taken modulo 65536 and the boxes missed are the step less one: from 65533 to 2 is
  // a step of 5, so 4 are missed. A step above 0x8000 counts as going backwards, as from 900 to 3,
  // which would be 64639. A reading of 0 or 1 is taken for a restart before the step is looked at,
  // otherwise 40000 to 0 would report 25535 missed boxes.
  const std::vector<Case> cases = {
      {5, 6, 0},          // the next box
      {5, 5, 0},          // the same box again (read again after a reconnect)
      {5, 9, 3},          // three boxes in between
      {65535, 0, 0},      // the count wraps
      {65533, 2, 4},      // four missed across the wrap
      {65534, 1, 0},      // 0 or 1 other than the next count: the PLC restarted its count
      {900, 3, 0},        // went back: the PLC's counter was reset
      {40000, 0, 0},      // restarted at 0
      {40000, 1, 0},      // restarted and counted the first box
      {100, 100 + 0x8000, 0x7FFF},  // the largest forward step that counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " -> " << c.after);
    BoxCounter counter;
    EXPECT_FALSE(counter.observe(c.before)) << "the first reading only starts the count";
    const auto missed = counter.observe(c.after);
    // No value and a count of zero both pass as nothing missed.
    EXPECT_EQ(missed ? missed->missed : 0u, c.missed);
  }
  BoxCounter counter;
  (void)counter.observe(5);
  // Without this the step from 5 to 9 would report three missed boxes.
  counter.forget();
  EXPECT_FALSE(counter.observe(9)) << "after a failed read the count starts again";
}

TEST(HandshakeCodeTest, FinalCodesAndTheirTexts) {
  EventRecord r;
  r.wms = WmsOutcome::Delivered;
  r.shot = ShotOutcome::Taken;
  EXPECT_EQ(finalCode(r, true, false), 2);
  r.shot = ShotOutcome::Failed;
  // A missing photo adds 16 to the code: 2 + 16 here, 3 + 16 for the no-read below.
  EXPECT_EQ(finalCode(r, true, false), 18);
  EXPECT_EQ(finalCode(r, false, false), 2) << "no camera, no flag";
  r.wms = WmsOutcome::NotSent;
  r.shot = ShotOutcome::Off;
  EXPECT_EQ(finalCode(r, true, false), 19) << "a no-read with the camera on has no photo either";
  EXPECT_EQ(handshakeCodeText(0), "ready");
  EXPECT_EQ(handshakeCodeText(19), "no read, no photo");
  // 17 would be Busy with the photo flag, a combination that has no text of its own, so it falls
  // back to the number just as the unknown 9 does.
  EXPECT_EQ(handshakeCodeText(17), "code 17");
  EXPECT_EQ(handshakeCodeText(9), "code 9");
  EXPECT_FALSE(isFinalCode(1));
  // 20 is 4 + 16; the photo flag leaves a final code final.
  EXPECT_TRUE(isFinalCode(20));
}

// The S7 station writes one byte and reads the counter as a big-endian word.
TEST(S7HandshakeTest, CodeByteAndBoxCounterWord) {
  constexpr uint16_t kDb = 7;
  auto started = linesim::S7PlcSimulator::start();
  ASSERT_TRUE(started) << started.error().message;
  // Only a reference: `started` owns the simulator and has to stay in scope for the whole test.
  auto& sim = **started;
  sim.addDataBlock(kDb, 64);
  // The explicit length of 7 keeps the terminating NUL, at which a plain literal would be cut off.
  sim.setString(kDb, 10, std::string("ABC123\0", 7));
  Config config;
  config.S7.Host = "127.0.0.1";
  config.S7.Port = sim.port();
  config.S7.Slot = 1;
  config.S7.DB = kDb;
  config.S7.TriggerByte = 2;
  config.S7.TriggerBytes = 1;
  config.S7.TriggerBit = 0;
  config.S7.StringAddr = 10;
  config.S7.StringMaxLength = 20;
  config.S7.AckByte = 4;
  config.S7.BoxCounterByte = 30;
  FakeClock clock;
  Logger logger{clock};
  logger.setOutput(std::make_shared<MemorySink>());
  TempDir dir;
  EventLog events{dir.path().string(), logger, clock};
  Metrics metrics;
  StationContext context{config, logger, clock, [](std::string_view, std::string_view, Clock::WallTime) {
                           return ReportResult{};
                         }, metrics, nullptr, &events};
  s7::ClientOptions options;
  options.timeout = 2s;
  options.diagnostic = [](std::string_view) {};
  S7Connector station(context, options);

  // Plays one box as the PLC would: counter first, then the trigger up for one pass and down for
  // the next. The order matters, since the counter is read on the rising edge and the low pass is
  // what brings Ready.
  const auto box = [&](std::vector<uint8_t> counter) {
    sim.setBytes(kDb, 30, counter);
    sim.setBytes(kDb, 2, std::vector<uint8_t>{1});
    station.pollOnce();
    sim.setBytes(kDb, 2, std::vector<uint8_t>{0});
    station.pollOnce();
  };
  // The bytes differ so that their order shows: read the wrong way round they would be 65281, and
  // the next reading would give 768 missed boxes instead of 2.
  box({0x01, 0xFF});  // 511
  box({0x02, 0x02});  // 514: two missed
  std::vector<std::vector<uint8_t>> written;
  // Only the station's writes are listed here; the bytes the test sets itself at 2 and 30 do not
  // appear, so each entry must be the handshake byte.
  for (const auto& w : sim.writes()) {
    EXPECT_EQ(w.db, kDb);
    EXPECT_EQ(w.start, 4u);
    written.push_back(w.bytes);
  }
  // Busy, final code and Ready for each box. There is no Ready at the start because the first pass
  // already finds the trigger set.
  EXPECT_EQ(written, (std::vector<std::vector<uint8_t>>{{1}, {2}, {0}, {1}, {2}, {0}}));
  const auto r = readEventDirectory(dir.path() / "events");
  // Two boxes, with the record of the gap between them.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].ackCode, 2);
  EXPECT_EQ(r[1].wms, WmsOutcome::Missed);
  EXPECT_EQ(r[1].boxCounterBefore, 511);
  EXPECT_EQ(r[1].boxCounter, 514);
  EXPECT_EQ(r[1].missed, 2);
  EXPECT_EQ(sim.bytes(kDb, 4, 1), std::vector<uint8_t>{0});
}

}  // namespace
