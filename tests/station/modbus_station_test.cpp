// The Modbus station's loop, one pass at a time, against the in-process device
// simulator; pauses go through a FakeClock and reports into a list.
#include "station/modbus_station.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "linesim/modbus/modbus_simulator.h"
#include "modbus/modbus_test_support.h"
#include "support/fake_clock.h"

namespace {

using linesim::ModbusFault;
using linesim::ModbusSimulator;
using modbus_test::MemorySink;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Checks what a Modbus station reports, logs, sends and waits for as a trigger coil rises, holds
// and falls and as reads fail. A test prepares config and the simulator, builds a connector with
// station() and calls pollOnce(), which connects if needed, reads the trigger, reads and reports
// the barcode on a rising edge and then pauses. The stored trigger level links one pass to the
// next: a failed barcode read resets it so that the box is read again, while a failed trigger read
// leaves it alone.
constexpr nanoseconds kPoll = 100ms;
constexpr nanoseconds kRetry = 3s;

// Members are built in the order they are declared, so config, clock, logger and metrics have to
// stand above the context that is made from them. The context exists before SetUp fills config,
// and the tests rely on later changes to config reaching the stations.
class ModbusStationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ModbusSimulator::start();
    ASSERT_TRUE(started) << started.error().message;
    sim = std::move(*started);
    config = modbus_test::deviceConfig(sim->port());
    logger.setOutput(sink);
    sim->setString(ModbusSimulator::Table::HoldingRegisters, 10, "BOX-0042");
  }

  std::unique_ptr<ModbusConnector> station(modbus::TransportOptions transport = {}) {
    return std::make_unique<ModbusConnector>(context, transport);
  }

  // Barcode reads (function 3) the device received.
  size_t barcodeReads() const {
    size_t n = 0;
    // Byte 7 follows the seven-byte Modbus TCP header and holds the function code. Requests count
    // even when the simulator answers them with a fault, so this is the number of attempts.
    for (const auto& r : sim->requests()) n += r[7] == 3 ? 1 : 0;
    return n;
  }

  std::unique_ptr<ModbusSimulator> sim;
  Config config;
  FakeClock clock;
  Logger logger{clock};
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::vector<std::string> reports;
  std::function<void()> duringReport;
  Metrics metrics;
  const StationContext context{config, logger, clock,
                               [this](std::string_view barcode, std::string_view url, Clock::WallTime) {
                                 reports.emplace_back(barcode);
                                 EXPECT_EQ(url, "");
                                 // Runs inside the report call, so a test can hold the station in
                                 // the middle of a pass.
                                 if (duringReport) duringReport();
                                 return ReportResult{};
                               },
                               metrics};
};

TEST_F(ModbusStationTest, PollIntervalHasA100msFloor) {
  struct Case {
    int64_t readMillis;
    nanoseconds interval;
  };
  // 99 and -5 are raised to the floor, while 101 shows that values above it are not rounded.
  const std::vector<Case> cases = {{99, 100ms}, {100, 100ms}, {101, 101ms}, {-5, 100ms}, {500, 500ms}};
  for (const auto& c : cases) {
    EXPECT_EQ(modbusPollInterval(c.readMillis), c.interval) << c.readMillis;
    config.Modbus.ReadMillis = c.readMillis;
    auto s = station();
    clock.clearSleeps();
    s->pollOnce();
    EXPECT_EQ(clock.sleeps(), std::vector<nanoseconds>{c.interval}) << c.readMillis;
  }
  // 0 in the file becomes 500 when the configuration is loaded.
  config.Modbus.ReadMillis = 0;
  applyConfigDefaults(config);
  EXPECT_EQ(station()->pollInterval(), 500ms);
}

TEST_F(ModbusStationTest, TriggerSetAtStartIsARisingEdgeAndReportsOnce) {
  // A new station starts from a low stored level, so a coil already set at its first read counts
  // as an edge.
  sim->setCoil(0, true);
  auto s = station();
  s->pollOnce();
  EXPECT_EQ(reports, std::vector<std::string>{"BOX-0042"});
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                               "info ModbusConnector.Start 正在连接Modbus设备...",
                               "info ModbusClient.Connect 成功连接到Modbus设备",
                               "info ModbusClient.logTriggerRead 读取触发位: FC1 addr=0 value=true",
                               "info ModbusConnector.Start 检测到触发信号，开始读取条码...",
                               "info ModbusConnector.Start 读取到条码: BOX-0042",
                           }));
  s->pollOnce();  // still set: no new edge
  s->pollOnce();
  EXPECT_EQ(reports.size(), 1u);
  sim->setCoil(0, false);
  // The station has to see the low level in a pass of its own; a fall and rise between two passes
  // would go unnoticed.
  s->pollOnce();
  sim->setString(ModbusSimulator::Table::HoldingRegisters, 10, "BOX-0043");
  sim->setCoil(0, true);
  s->pollOnce();
  EXPECT_EQ(reports, (std::vector<std::string>{"BOX-0042", "BOX-0043"}));
  EXPECT_EQ(clock.sleeps(), std::vector<nanoseconds>(5, kPoll));
  EXPECT_EQ(sim->connectionsAccepted(), 1u);
}

TEST_F(ModbusStationTest, FailedConnectWaitsThreeSecondsAndRetries) {
  const auto port = sim->port();
  sim->stop();
  auto s = station();
  s->pollOnce();
  s->pollOnce();
  const std::string cause = "连接Modbus设备失败: dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused";
  const std::vector<std::string> pass = {
      "info ModbusConnector.Start 正在连接Modbus设备...",
      "error ModbusConnector.Start 连接Modbus失败: " + cause,
      "info ModbusConnector.Start 等待3秒后重试...",
  };
  std::vector<std::string> both = pass;
  both.insert(both.end(), pass.begin(), pass.end());
  EXPECT_EQ(sink->lines(), both);
  EXPECT_EQ(clock.sleeps(), (std::vector<nanoseconds>{kRetry, kRetry}));
}

TEST_F(ModbusStationTest, FailedBarcodeReadIsRetriedAfterReconnectWhileTriggerStaysSet) {
  sim->setCoil(0, true);
  // Only the next two function 3 requests fail; trigger reads with function 1 still succeed, so
  // the failure falls on the barcode step.
  sim->setFault(ModbusFault::exception(4).forFunction(3), 2);
  auto s = station();
  s->pollOnce();
  // The 131 in the message is function 3 with the exception bit added: 3 + 128.
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                               "info ModbusConnector.Start 正在连接Modbus设备...",
                               "info ModbusClient.Connect 成功连接到Modbus设备",
                               "info ModbusClient.logTriggerRead 读取触发位: FC1 addr=0 value=true",
                               "info ModbusConnector.Start 检测到触发信号，开始读取条码...",
                               "error ModbusConnector.Start 读取条码失败: 读取条码字符串失败: modbus: exception '4' "
                               "(server device failure), function '131'",
                               "info ModbusClient.Disconnect 已断开Modbus连接",
                               "info ModbusConnector.Start 等待3秒后重连...",
                           }));
  // The level was read as true but is put back to false, which makes the held trigger an edge
  // again after the reconnect. Were it kept, the box would be lost.
  EXPECT_FALSE(s->client().lastTriggerState());
  EXPECT_FALSE(s->client().IsConnected());
  s->pollOnce();  // fails again
  EXPECT_TRUE(reports.empty());
  s->pollOnce();  // the device answers now
  EXPECT_EQ(reports, std::vector<std::string>{"BOX-0042"});
  EXPECT_EQ(barcodeReads(), 3u);
  EXPECT_EQ(sim->connectionsAccepted(), 3u);
  EXPECT_EQ(clock.sleeps(), (std::vector<nanoseconds>{kRetry, kRetry, kPoll}));
  // Each reconnect starts the transaction ids again: trigger read 1, barcode read 2.
  for (const auto& r : sim->requests()) EXPECT_EQ(r[1], r[7] == 1 ? 1 : 2);
}

// A barcode read of 10 registers answered with fewer value bytes (a byte count that
// agrees with the bytes sent, not with the quantity asked for) is a failed read: no cut
// barcode and no empty one; the box is read again while the trigger stays set.
TEST_F(ModbusStationTest, ReplyWithTooFewBarcodeBytesIsReadAgainNotReportedCut) {
  sim->setCoil(0, true);
  // Ten registers are 20 bytes. A reply of 2 could pass for a two-character barcode and a reply of
  // 0 for an empty one.
  for (const uint8_t count : {2, 0}) {
    SCOPED_TRACE(count);
    reports.clear();
    sink->clear();
    sim->clearRequests();
    sim->setFault(ModbusFault::byteCount(count).forFunction(3), 1);
    auto s = station();
    s->pollOnce();
    EXPECT_TRUE(reports.empty());
    const std::string error =
        "error ModbusConnector.Start 读取条码失败: 读取条码字符串失败: modbus: response byte count '" +
        std::to_string(count) + "' does not match quantity '10' asked for";
    const auto lines = sink->lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{error, "info ModbusClient.Disconnect 已断开Modbus连接",
                                        "info ModbusConnector.Start 等待3秒后重连..."}));
    EXPECT_FALSE(s->client().lastTriggerState());
    s->pollOnce();  // reconnects; the trigger still set is a rising edge again, and the device answers
    s->pollOnce();
    EXPECT_EQ(reports, std::vector<std::string>{"BOX-0042"});
    // One short reply and one full one; the third pass sees a held trigger and reads nothing.
    EXPECT_EQ(barcodeReads(), 2u);
    const auto all = sink->lines();
    EXPECT_EQ(std::count(all.begin(), all.end(), "warning ModbusConnector.Start 读取到的条码为空"), 0);
  }
}

TEST_F(ModbusStationTest, FailedBarcodeReadIsDroppedWhenTriggerFalls) {
  sim->setCoil(0, true);
  sim->setFault(ModbusFault::exception(4).forFunction(3), 1);
  auto s = station();
  s->pollOnce();
  // The retry depends on the trigger still being set. Once the next pass reads it low, there is no
  // edge and the failed box is not read again.
  sim->setCoil(0, false);
  s->pollOnce();
  s->pollOnce();
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(barcodeReads(), 1u);
}

TEST_F(ModbusStationTest, EmptyBarcodeWarnsOnceAndWaitsForTheNextEdge) {
  // The high byte comes first in a register, so the text begins with a zero and ends there; the
  // 0x41 behind it is not reached and the barcode is empty.
  sim->setHoldingRegister(10, 0x0041);
  sim->setCoil(0, true);
  auto s = station();
  s->pollOnce();
  s->pollOnce();
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(barcodeReads(), 1u);
  const auto lines = sink->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "warning ModbusConnector.Start 读取到的条码为空"), 1);
  // An empty barcode is a completed read, not a failed one: the level stays stored, the connection
  // stays up and the pause is the short one.
  EXPECT_TRUE(s->client().lastTriggerState());
  sim->setCoil(0, false);
  s->pollOnce();
  sim->setCoil(0, true);
  s->pollOnce();
  EXPECT_EQ(barcodeReads(), 2u);
  EXPECT_EQ(clock.sleeps(), std::vector<nanoseconds>(4, kPoll));
}

TEST_F(ModbusStationTest, UnsupportedStringCodeReconnectsEveryPassWhileTriggerHeld) {
  // The unsupported code is treated like a failed barcode read: the level is reset and the link
  // dropped, so three passes with the trigger held give three errors and three connections.
  config.Modbus.StringFunCode = 0;
  sim->setCoil(0, true);
  auto s = station();
  for (int i = 0; i < 3; ++i) s->pollOnce();
  const auto lines = sink->lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "error ModbusConnector.Start 读取条码失败: 不支持的字符串读取功能码: 0"),
      3);
  EXPECT_EQ(sim->connectionsAccepted(), 3u);
  EXPECT_EQ(barcodeReads(), 0u);
  EXPECT_EQ(clock.sleeps(), std::vector<nanoseconds>(3, kRetry));
}

TEST_F(ModbusStationTest, UnsupportedTriggerCodeSendsNothingAndWaits) {
  config.Modbus.TriggerFunCode = 0;
  auto s = station();
  s->pollOnce();
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                               "info ModbusConnector.Start 正在连接Modbus设备...",
                               "info ModbusClient.Connect 成功连接到Modbus设备",
                               "error ModbusConnector.Start 读取触发位失败: 不支持的触发位功能码: 0",
                               "info ModbusClient.Disconnect 已断开Modbus连接",
                               "info ModbusConnector.Start 等待3秒后重连...",
                           }));
  s->pollOnce();
  // No request is answered here, so nothing proves that the simulator has accepted the second
  // connection by the time pollOnce() returns; hence the wait.
  EXPECT_TRUE(sim->waitFor([&] { return sim->connectionsAccepted() == 2; }, 10s));
  EXPECT_TRUE(sim->requests().empty());
  EXPECT_EQ(clock.sleeps(), (std::vector<nanoseconds>{kRetry, kRetry}));
}

TEST_F(ModbusStationTest, FailedTriggerReadKeepsTheStoredLevel) {
  sim->setCoil(0, true);
  auto s = station();
  s->pollOnce();
  ASSERT_EQ(reports.size(), 1u);
  sim->setFault(ModbusFault::closeMidFrame().forFunction(1), 1);
  s->pollOnce();
  EXPECT_EQ(sink->lines()[sink->lines().size() - 3],
            "error ModbusConnector.Start 读取触发位失败: 读取触发位失败(FC1): unexpected EOF");
  // Unlike after a failed barcode read, the level is kept. Resetting it would turn the held
  // trigger into a new edge and report the same box twice.
  EXPECT_TRUE(s->client().lastTriggerState());
  s->pollOnce();  // reconnects; the trigger is still set, but that is no new edge
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(barcodeReads(), 1u);
  EXPECT_EQ(clock.sleeps(), (std::vector<nanoseconds>{kPoll, kRetry, kPoll}));
}

TEST_F(ModbusStationTest, IdleCloseDuringALongReportIsInvisibleToTheStation) {
  sim->setCoil(0, true);
  auto s = station({.idleTimeout = 50ms});
  // The report lasts until the device has seen the idle connection closed.
  duringReport = [this] { ASSERT_TRUE(sim->waitForClosed(1, 10s)); };
  s->pollOnce();
  ASSERT_EQ(reports.size(), 1u);
  sink->clear();
  sim->setCoil(0, false);
  s->pollOnce();
  // The trigger line stands alone: the connection was reopened below the level that logs
  // connecting, with no error line.
  EXPECT_EQ(sink->lines(),
            std::vector<std::string>{"info ModbusClient.logTriggerRead 读取触发位: FC1 addr=0 value=false"});
  EXPECT_EQ(sim->connectionsAccepted(), 2u);
  // The transaction ids carried on over the reopened connection.
  std::vector<int> ids;
  // The id is sent high byte first: 1 is the trigger read, 2 the barcode read, 3 the trigger read
  // after the reopening. A reconnect by the station would have started at 1 again.
  for (const auto& r : sim->requests()) ids.push_back(r[0] << 8 | r[1]);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
}

}  // namespace
