// The S7 station's passes against the PLC simulator, with a fake clock and recorded reports.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "linesim/s7/s7_plc_simulator.h"
#include "station/s7_station.h"
#include "support/fake_clock.h"
#include "support/memory_sink.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using Line = LogEntry;

// Runs an S7 station pass by pass against a simulated PLC and checks its reports, log lines,
// pauses and read requests. station() builds a new connector, unconnected and with a low stored
// trigger level, so a test changes config_ first. pollOnce() then connects if needed, reads the
// trigger, fetches the barcode on a rising edge and pauses. Failures differ by kind: a refused
// barcode read keeps link and level, a barcode reply that does not fit the request drops both, and
// a failed trigger read drops the link but keeps the level.
constexpr uint16_t kDb = 7;

// Members are destroyed in reverse order, so station_ goes first and context_, which it is given
// by reference, after it.
class S7StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = linesim::S7PlcSimulator::start();
    ASSERT_TRUE(sim.has_value()) << sim.error().message;
    sim_ = std::move(*sim);
    sim_->addDataBlock(kDb, 64);
    // The length 7 keeps the closing zero; without it the string would stop at the zero and leave
    // it out.
    sim_->setString(kDb, 10, std::string("ABC123\0", 7));
    config_.S7.Host = "127.0.0.1";
    config_.S7.Port = sim_->port();
    config_.S7.Slot = 1;
    config_.S7.DB = kDb;
    config_.S7.TriggerByte = 2;
    config_.S7.TriggerBit = 3;
    config_.S7.StringAddr = 10;
    config_.S7.StringMaxLength = 20;
    logger_.setOutput(sink_);
  }

  // A fresh station; reports are recorded unless `report` is given.
  S7Connector& station(s7::ClientOptions options = {}, ReportFn report = nullptr) {
    options.timeout = 2s;
    options.diagnostic = [](std::string_view) {};
    if (!report) {
      report = [this](std::string_view barcode, std::string_view url, Clock::WallTime) {
        reports_.push_back({std::string(barcode), std::string(url)});
        return ReportResult{};
      };
    }
    // The old station must be gone before its context is replaced, and the new context must exist
    // before the station built on it.
    station_.reset();
    context_ = std::make_unique<StationContext>(StationContext{config_, logger_, clock_, std::move(report), metrics_});
    station_ = std::make_unique<S7Connector>(*context_, std::move(options));
    return *station_;
  }

  void setTrigger(bool on, size_t byte = 2) { sim_->setBit(kDb, byte, 3, on); }
  std::string address() const { return "127.0.0.1:" + std::to_string(sim_->port()); }
  size_t readsOf(uint16_t count) const {
    size_t n = 0;
    // Picks out read requests by their length of 31 bytes and function code 0x04. Byte 24 is the
    // low byte of the count asked for, so only counts up to 255 can be matched.
    for (const auto& t : sim_->received()) n += t.size() == 31 && t[17] == 0x04 && t[24] == count;
    return n;
  }

  std::unique_ptr<linesim::S7PlcSimulator> sim_;
  Config config_;
  FakeClock clock_;
  Logger logger_{clock_};
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::vector<std::pair<std::string, std::string>> reports_;
  Metrics metrics_;
  std::unique_ptr<StationContext> context_;
  std::unique_ptr<S7Connector> station_;
};

TEST_F(S7StationTest, TriggerSetAtStartReportsOnceThenNeedsANewEdge) {
  setTrigger(true);
  auto& s = station();
  s.pollOnce();
  // Bit 3 of the first trigger byte is 0x08, logged in decimal as 8.
  EXPECT_EQ(sink_->take(), (std::vector<Line>{
                               {"info", "S7Connector.Start 正在连接PLC..."},
                               {"info", "PLCClient.Connect 成功连接到PLC"},
                               {"info", "PLCClient.ReadTrigger 成功读取触发位 [8 0]"},
                               {"info", "S7Connector.Start 检测到触发信号，开始读取条码..."},
                               {"info", "S7Connector.Start 读取到条码: ABC123"},
                           }));
  EXPECT_EQ(reports_, (std::vector<std::pair<std::string, std::string>>{{"ABC123", ""}}));
  s.pollOnce();
  s.pollOnce();
  EXPECT_EQ(reports_.size(), 1u);

  setTrigger(false);
  s.pollOnce();
  setTrigger(true);
  sim_->setString(kDb, 10, std::string("XYZ\0", 4));
  s.pollOnce();
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[1].first, "XYZ");
  EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::nanoseconds>(5, 1s));
  EXPECT_EQ(sim_->acceptedCount(), 1u);
}

TEST_F(S7StationTest, TriggerLevelFromEitherByteAndOnlyBitsZeroToSeven) {
  struct Case {
    int64_t bit;
    Bytes bytes;
    bool reports;
  };
  // The bit is tested in both bytes: bit 3 is 0x08, so {0x00, 0x08} reports and 0xF7, which has
  // all the others set, does not. Bits 8, 9 and -1 match nothing even with all bits set, so 8 does
  // not wrap round to bit 0.
  const std::vector<Case> cases = {
      {3, {0x08, 0x00}, true}, {3, {0x00, 0x08}, true},  {3, {0xF7, 0xF7}, false}, {0, {0x00, 0x01}, true},
      {7, {0x80, 0x00}, true}, {8, {0xFF, 0xFF}, false}, {9, {0xFF, 0xFF}, false}, {-1, {0xFF, 0xFF}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bit);
    config_.S7.TriggerBit = c.bit;
    sim_->setBytes(kDb, 2, c.bytes);
    reports_.clear();
    station().pollOnce();
    EXPECT_EQ(reports_.size(), c.reports ? 1u : 0u);
    const auto lines = sink_->take();
    const std::string reading =
        "PLCClient.ReadTrigger 成功读取触发位 [" + std::to_string(c.bytes[0]) + " " + std::to_string(c.bytes[1]) + "]";
    EXPECT_NE(std::find(lines.begin(), lines.end(), Line{"info", reading}), lines.end());
  }
}

// trigger_bytes 1 reads and tests the trigger byte alone, so a bit left set in the next
// byte is no box; 2 (and absent, and any other value) reads both.
TEST_F(S7StationTest, TriggerBytesChoosesOneOrBothBytes) {
  struct Case {
    int64_t triggerBytes;
    Bytes bytes;
    bool reports;
    std::string reading;
    uint16_t readLength;
  };
  // {0x00, 0x08} is the telling case: with 1 the second byte is not even requested, with 0, 2 or 3
  // it triggers a report.
  const std::vector<Case> cases = {
      {1, {0x00, 0x08}, false, "[0]", 1},  {1, {0x08, 0x00}, true, "[8]", 1},   {1, {0x08, 0x08}, true, "[8]", 1},
      {0, {0x00, 0x08}, true, "[0 8]", 2}, {2, {0x00, 0x08}, true, "[0 8]", 2}, {3, {0x00, 0x08}, true, "[0 8]", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.triggerBytes);
    config_.S7.TriggerBytes = c.triggerBytes;
    sim_->setBytes(kDb, 2, c.bytes);
    sim_->clearReceived();
    reports_.clear();
    station().pollOnce();
    EXPECT_EQ(reports_.size(), c.reports ? 1u : 0u);
    const auto lines = sink_->take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), Line{"info", "PLCClient.ReadTrigger 成功读取触发位 " + c.reading}),
              lines.end());
    EXPECT_EQ(readsOf(c.readLength), 1u);
    const bool warned = std::find(lines.begin(), lines.end(),
                                  Line{"warning",
                                       "S7Connector.Start 配置项 s7.trigger_bytes 的值 3 不是1或2: "
                                       "按默认值 2 个字节读取触发位"}) != lines.end();
    EXPECT_EQ(warned, c.triggerBytes == 3);
  }
}

TEST_F(S7StationTest, ReadMillisSetsThePauseBetweenPasses) {
  struct Case {
    int64_t readMillis;
    std::chrono::nanoseconds pause;
  };
  // 0 stands for the default of 1 s, and 50 is raised to 100 ms.
  for (const Case& c : std::vector<Case>{{0, 1s}, {250, 250ms}, {50, 100ms}}) {
    SCOPED_TRACE(c.readMillis);
    config_.S7.ReadMillis = c.readMillis;
    auto& s = station();
    // The fake clock gathers pauses across the cases, so the comparison starts from the count
    // before this one.
    const size_t before = clock_.sleeps().size();
    s.pollOnce();
    s.pollOnce();
    const auto sleeps = clock_.sleeps();
    EXPECT_EQ(std::vector<std::chrono::nanoseconds>(sleeps.begin() + static_cast<std::ptrdiff_t>(before), sleeps.end()),
              std::vector<std::chrono::nanoseconds>(2, c.pause));
  }
}

TEST_F(S7StationTest, BarcodeCutAtFirstZeroOrTakenWhole) {
  struct Case {
    std::string memory;
    int64_t length;
    std::string barcode;
  };
  // The first zero ends the text; with none inside the configured length, the length does: eight
  // characters read with 6 give ABCDEF.
  const std::vector<Case> cases = {
      {std::string("AB\0CD", 5), 5, "AB"},
      {"ABCDEFGH", 6, "ABCDEF"},
      {std::string("  x\xff\0", 5), 5, "  x\xff"},  // no trimming, bytes as they stand
  };
  setTrigger(true);
  for (const auto& c : cases) {
    sim_->setString(kDb, 10, c.memory);
    config_.S7.StringMaxLength = c.length;
    reports_.clear();
    // The trigger stays set throughout; the new station makes it an edge again for each case.
    station().pollOnce();
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].first, c.barcode);
  }
}

TEST_F(S7StationTest, LongBarcodeGoesOutInChunksOfTheNegotiatedPdu) {
  sim_->setPduLength(240);
  // The fixture's 64-byte block is too small: the text ends at byte 10 + 300 = 310.
  sim_->addDataBlock(kDb, 400);
  std::string code(300, 'K');
  // A different last character shows up a lost or misplaced tail.
  code[299] = 'Z';
  sim_->setString(kDb, 10, code);
  config_.S7.StringMaxLength = 300;
  setTrigger(true);
  station().pollOnce();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].first, code);
  // A reply in a 240-byte PDU spends 18 bytes on headers, leaving 222 for data; the remaining 300
  // - 222 = 78 go in a second read.
  EXPECT_EQ(readsOf(222), 1u);
  EXPECT_EQ(readsOf(78), 1u);
}

TEST_F(S7StationTest, EmptyBarcodeWarnsOnceAndIsNotRetriedWhileTriggerHolds) {
  sim_->setString(kDb, 10, std::string("\0ABC", 4));
  setTrigger(true);
  auto& s = station();
  s.pollOnce();
  const auto lines = sink_->take();
  EXPECT_EQ(lines.back(), (Line{"warning", "S7Connector.Start 读取到的条码为空"}));
  s.pollOnce();
  s.pollOnce();
  EXPECT_TRUE(reports_.empty());
  // The level stays stored after an empty read, so three passes send one barcode request.
  EXPECT_EQ(readsOf(20), 1u);
}

TEST_F(S7StationTest, FailedBarcodeKeepsConnectionAndIsNotRetriedWhileTriggerHolds) {
  config_.S7.StringAddr = 60;  // 60 + 20 runs past the 64-byte block
  setTrigger(true);
  auto& s = station();
  s.pollOnce();
  const auto lines = sink_->take();
  // The PLC did answer, only with a refusal, so the link is still in order: no disconnect line
  // follows, the level is kept and the pause is the normal 1 s.
  EXPECT_EQ(lines.back(),
            (Line{"error", "S7Connector.Start 读取条码失败: 读取字符串失败: CPU : Address out of range"}));
  s.pollOnce();
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(readsOf(20), 1u);
  EXPECT_TRUE(s.plc().IsConnected());
  EXPECT_EQ(sim_->acceptedCount(), 1u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1s}));
}

// A barcode read answered with fewer bytes than asked for (lengths all saying so) is a
// reply that does not answer the read: nothing cut is reported, and unlike a read the
// PLC refuses, the link is renewed and the box read again while the trigger holds.
TEST_F(S7StationTest, ReplyWithFewerBarcodeBytesIsReadAgainNotReportedCut) {
  setTrigger(true);
  sim_->setReadLength(2);  // the trigger's 2 bytes are answered right, the barcode's 20 are not
  auto& s = station();
  s.pollOnce();
  EXPECT_TRUE(reports_.empty());
  const auto lines = sink_->take();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(
      std::vector<Line>(lines.end() - 3, lines.end()),
      (std::vector<Line>{
          {"error", "S7Connector.Start 读取条码失败: 读取字符串失败: ISO : Invalid Buffer passed to Send/Receive'27'"},
          {"info", "PLCClient.Disconnect 已断开PLC连接"},
          {"info", "S7Connector.Start 等待3秒后重连..."},
      }));
  // With the level back at false the held trigger counts as an edge after the reconnect; otherwise
  // this box would be lost.
  EXPECT_FALSE(s.plc().lastTriggerState());
  EXPECT_FALSE(s.plc().IsConnected());

  sim_->setReadLength(std::nullopt);
  s.pollOnce();  // reconnects; the trigger still set is an edge again, and the PLC answers in full
  s.pollOnce();
  EXPECT_EQ(reports_, (std::vector<std::pair<std::string, std::string>>{{"ABC123", ""}}));
  EXPECT_EQ(readsOf(20), 2u);
  EXPECT_EQ(sim_->acceptedCount(), 2u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{3s, 1s, 1s}));
}

TEST_F(S7StationTest, ConnectFailureWaitsThreeSeconds) {
  const std::string where = address();
  sim_->stop();
  station().pollOnce();
  EXPECT_EQ(sink_->take(),
            (std::vector<Line>{
                {"info", "S7Connector.Start 正在连接PLC..."},
                {"error", "S7Connector.Start 连接PLC失败: 连接PLC失败: dial tcp " + where + ": Connection refused"},
                {"info", "S7Connector.Start 等待3秒后重试..."},
            }));
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{3s}));
  EXPECT_FALSE(station_->plc().IsConnected());
}

TEST_F(S7StationTest, TriggerHeldAcrossReconnectReportsOnce) {
  setTrigger(true);
  auto& s = station();
  s.pollOnce();
  ASSERT_EQ(reports_.size(), 1u);
  sim_->dropConnections();
  // Without the wait the next pass could run before the connection is really closed and find it
  // still working.
  ASSERT_TRUE(sim_->waitForOpenConnections(0, 5s));
  sink_->take();
  s.pollOnce();
  EXPECT_EQ(sink_->take(), (std::vector<Line>{
                               {"error", "S7Connector.Start 读取触发位失败: 读取触发位失败: EOF"},
                               {"info", "PLCClient.Disconnect 已断开PLC连接"},
                               {"info", "S7Connector.Start 等待3秒后重连..."},
                           }));
  // This box was already reported. Keeping the level across the reconnect is what stops a second
  // report.
  EXPECT_TRUE(s.plc().lastTriggerState());
  s.pollOnce();
  s.pollOnce();
  EXPECT_EQ(reports_.size(), 1u);
  EXPECT_EQ(sim_->acceptedCount(), 2u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 3s, 1s, 1s}));
}

TEST_F(S7StationTest, LongReportLetsIdleCloseThenReconnectsWithoutSecondReport) {
  setTrigger(true);
  s7::ClientOptions options;
  options.idleTimeout = 50ms;
  // The report outlasts the idle time-out: it returns once the client closed the link.
  bool closedDuringReport = false;
  // The station waits for this call to return, and meanwhile the client finds its link idle and
  // closes it.
  auto& s = station(options, [&](std::string_view barcode, std::string_view, Clock::WallTime) {
    reports_.push_back({std::string(barcode), ""});
    closedDuringReport = sim_->waitForOpenConnections(0, 5s);
    return ReportResult{};
  });
  s.pollOnce();
  ASSERT_TRUE(closedDuringReport);
  EXPECT_TRUE(s.plc().IsConnected()) << "the record keeps its own view until a read fails";
  sink_->take();
  s.pollOnce();
  const auto lines = sink_->take();
  ASSERT_FALSE(lines.empty());
  // The closed link is not reopened unseen: the next trigger read fails and the pass after it
  // reconnects. The level survives, so there is no second report.
  EXPECT_EQ(lines[0], (Line{"error", "S7Connector.Start 读取触发位失败: 读取触发位失败: Connection to address " +
                                         address() + " is null"}));
  s.pollOnce();
  EXPECT_EQ(reports_.size(), 1u);
  EXPECT_EQ(sim_->acceptedCount(), 2u);
}

TEST_F(S7StationTest, TriggerReadingLoggedOnceUntilChangeOrPauseAboveThirtySeconds) {
  auto& s = station();
  // take() empties the sink, so each call counts the lines since the one before.
  auto readingLines = [&] {
    size_t n = 0;
    for (const auto& l : sink_->take()) n += l.msg.starts_with("PLCClient.ReadTrigger ");
    return n;
  };
  s.pollOnce();
  EXPECT_EQ(readingLines(), 1u);
  // The 40 passes span more than 30 s, yet nothing is logged: the time is measured from the
  // previous read, not from the last logged one.
  for (int i = 0; i < 40; ++i) s.pollOnce();  // 1 s apart
  EXPECT_EQ(readingLines(), 0u);

  clock_.advance(29s);  // 30 s since the previous read: still quiet
  s.pollOnce();
  EXPECT_EQ(readingLines(), 0u);
  clock_.advance(30s);  // 31 s
  s.pollOnce();
  EXPECT_EQ(readingLines(), 1u);

  // Changed bytes are logged at once, even though bit 0 is not the trigger bit.
  sim_->setBytes(kDb, 2, Bytes{0x01, 0x00});
  s.pollOnce();
  EXPECT_EQ(readingLines(), 1u);

  // The throttle survives a reconnect.
  sim_->dropConnections();
  ASSERT_TRUE(sim_->waitForOpenConnections(0, 5s));
  s.pollOnce();  // fails, 3 s
  s.pollOnce();  // reconnects and reads the same bytes
  EXPECT_EQ(readingLines(), 0u);
}

TEST_F(S7StationTest, SettingsOutsideTheDataModelWarnAtStartAndFailSafely) {
  config_.S7.TriggerBit = -1;
  config_.S7.StringMaxLength = -5;
  sim_->setBytes(kDb, 2, Bytes{0xFF, 0xFF});
  station().pollOnce();
  // The warnings precede the connect line. The trigger bytes are still read and logged, but as bit
  // -1 matches nothing the bad length is not reached.
  EXPECT_EQ(
      sink_->take(),
      (std::vector<Line>{
          {"warning",
           "S7Connector.Start 配置项 s7.trigger_bit 的值 -1 小于0: 触发信号永远不会成立，触发字节仍照常读取和记录"},
          {"warning", "S7Connector.Start 配置项 s7.string_max_length 的值 -5 小于0: 每次读取条码都会失败，不会上报"},
          {"info", "S7Connector.Start 正在连接PLC..."},
          {"info", "PLCClient.Connect 成功连接到PLC"},
          {"info", "PLCClient.ReadTrigger 成功读取触发位 [255 255]"},
      }));

  // With a valid bit, 0xFF is a rising edge and the barcode read is tried. The length is refused
  // with an error, and the link is kept.
  config_.S7.TriggerBit = 3;
  station().pollOnce();
  const auto lines = sink_->take();
  EXPECT_EQ(
      lines.back(),
      (Line{"error", "S7Connector.Start 读取条码失败: 读取字符串失败: 配置项 s7.string_max_length 的值 -5 小于0"}));
  EXPECT_TRUE(reports_.empty());
  EXPECT_TRUE(station_->plc().IsConnected());

  // The first value past the limit of 2^21 = 2097152.
  config_.S7.StringMaxLength = (int64_t{1} << 21) + 1;
  // No pollOnce() follows: building the station is enough to log the warning.
  station();
  EXPECT_EQ(sink_->take(), (std::vector<Line>{{"warning",
                                               "S7Connector.Start 配置项 s7.string_max_length 的值 "
                                               "2097153 超过 2097152: 每次读取条码都会失败，不会上报"}}));
}

}  // namespace
