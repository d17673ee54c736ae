// The scanner station, one pass at a time, against the in-process Modbus device, scanner
// and camera simulators on loopback; pauses go through a FakeClock and reports into a list.
#include "station/scanner_station.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "camera/camera_test_support.h"
#include "linesim/camera/camera_simulator.h"
#include "linesim/modbus/modbus_simulator.h"
#include "linesim/scanner/scanner_simulator.h"
#include "scanner/scanner_test_support.h"
#include "events/event_log.h"
#include "support/event_lines.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/memory_sink.h"

namespace {

using linesim::ModbusFault;
using linesim::ModbusSimulator;
using linesim::ScannerFault;
using linesim::ScannerSimulator;
using namespace scannertest;
using std::chrono::nanoseconds;
using ::testing::Contains;
using ::testing::Not;

// The pause that ends a pass in which nothing failed. A failed connect or trigger read ends in 3s
// instead, and a scan event that gives up ends in 1s.
constexpr nanoseconds kPoll = 100ms;

// One call of the report callback. The wall time is dropped, and the defaulted equality lets a
// test compare the whole list of reports at once.
struct Report {
  std::string barcode;
  std::string url;
  bool operator==(const Report&) const = default;
};

// Members are initialised in declaration order, so the context comes last: it is built from the
// config, logger, clock and metrics above it. A station made in a test body is gone before any of
// them is destroyed.
class ScannerStationTest : public ::testing::Test {
 protected:
  // Both simulators must be running before the config is built, because it takes the ports they
  // listen on.
  void SetUp() override {
    auto modbus = ModbusSimulator::start();
    ASSERT_TRUE(modbus) << modbus.error().message;
    device = std::move(*modbus);
    auto scanner = ScannerSimulator::start({});
    ASSERT_TRUE(scanner) << scanner.error().message;
    scannerSim = std::move(*scanner);
    config = scannerConfig(device->port(), scannerSim->port());
    logger.setOutput(sink);
  }

  // Builds a new station from the config as it stands now, so a test changes settings first. A
  // failure is recorded with EXPECT and answered with null, since the ASSERT macros cannot be used
  // in a function that returns a value.
  std::unique_ptr<ScannerConnector> station() {
    auto made = ScannerConnector::create(context, shortReads());
    EXPECT_TRUE(made) << made.error().message;
    return made ? std::move(*made) : nullptr;
  }

  std::string scannerEndpoint() const { return "127.0.0.1:" + std::to_string(scannerSim->port()); }
  // Counts whole-line matches only; a line that merely contains the text is not counted.
  size_t count(const std::string& line) const {
    const auto lines = sink->lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // Trigger reads (function 1) the device received.
  size_t triggerReads() const { return device->requests().size(); }

  std::unique_ptr<ModbusSimulator> device;
  std::unique_ptr<ScannerSimulator> scannerSim;
  Config config;
  FakeClock clock;
  Logger logger{clock};
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::vector<Report> reports;
  Metrics metrics;
  // The context sees later changes to config, which is why tests can edit settings after the
  // fixture is built. The callback copies both views, as a view does not own its text, and answers
  // with a default ReportResult, which the event log records as delivered.
  StationContext context{config, logger, clock,
                         [this](std::string_view barcode, std::string_view url, Clock::WallTime) {
                           reports.push_back({std::string(barcode), std::string(url)});
                           return ReportResult{};
                         },
                         metrics};
};

// Walks the trigger through set, still set, clear and set again. Only a change from clear to set
// may start a scan.
TEST_F(ScannerStationTest, RisingEdgeReadsReportsAndWaitsForTheTriggerToFall) {
  scannerSim->setReplies({"BOX-0042$", "BOX-0043$"});
  device->setCoil(0, true);
  auto s = station();
  s->pollOnce();
  // The exact list fixes the order: Modbus is connected before the scanner, both before the
  // trigger is read, and the command goes out only once the trigger is seen set.
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                               "info ScannerConnector.Start 正在连接Modbus设备...",
                               "info ScannerClient.ConnectModbus 成功连接到Modbus设备",
                               "info ScannerConnector.Start 正在连接扫码枪...",
                               "info ScannerClient.ConnectScanner 成功连接到扫码枪 " + scannerEndpoint(),
                               "info ScannerClient.logTriggerRead 读取触发位: FC1 addr=0 value=true",
                               "info ScannerConnector.Start 检测到触发信号，向扫码枪发送触发命令...",
                               "info ScannerConnector.Start 开始读取条码，第 1 次",
                               "info ScannerClient.ReadBarcode 已向扫码枪发送触发命令: T",
                               "info ScannerClient.ReadBarcode 从扫码枪读取到响应: BOX-0042$",
                               "info ScannerConnector.Start 读取到有效条码: BOX-0042",
                           }));
  EXPECT_EQ(reports, (std::vector<Report>{{"BOX-0042", ""}}));
  s->pollOnce();  // still set: no new event
  s->pollOnce();
  EXPECT_EQ(scannerSim->commandCount(), 1u);
  // This pass has to see the coil clear. Without it the station would still remember the trigger
  // as set and the next pass would find no edge.
  device->setCoil(0, false);
  s->pollOnce();
  device->setCoil(0, true);
  s->pollOnce();
  EXPECT_EQ(reports, (std::vector<Report>{{"BOX-0042", ""}, {"BOX-0043", ""}}));
  // One pause for each of the five passes, whether or not it scanned a box.
  EXPECT_EQ(clock.sleeps(), std::vector<nanoseconds>(5, kPoll));
  EXPECT_EQ(scannerSim->connectionsAccepted(), 1u);
  EXPECT_EQ(device->connectionsAccepted(), 1u);
}

// Runs one event per row on a new station. The outcome hangs on the last attempt: a mismatch there
// discards the barcode, a read error there gives up with the error text, whatever the earlier
// attempts did.
TEST_F(ScannerStationTest, AttemptsPatternAndTheLastAttemptDecide) {
  // A reply without its delimiter ("PART") makes that attempt fail with the time-out.
  const std::string timeout = "读取扫码枪响应失败: read tcp " + scannerEndpoint() + ": i/o timeout";
  const std::string allMismatched = "warning ScannerConnector.Start 所有重试均因条码未通过正则校验，已丢弃";
  auto gaveUp = [&](int attempts) {
    return "error ScannerConnector.Start " + std::to_string(attempts) + " 次读取条码失败: " + timeout +
           "，放弃本次扫码，请更换箱子/条码";
  };
  struct Case {
    std::string name;
    std::string regex;
    std::string delimiter;
    // Counts all attempts, the first included, so 1 means there is no retry.
    int64_t maxRetry;
    std::vector<std::string> replies;
    std::vector<Report> reports;
    // A read error costs 1s before the next attempt, a mismatch costs nothing, and an event that
    // ends without an accepted reply costs a closing 1s. So "PART" then "NoRead$" gives {1s, 1s},
    // while "NoRead$" then "PART" gives {1s}.
    std::vector<nanoseconds> sleeps;
    std::string decisiveLine;  // logged exactly once
  };
  // The delimiter is cut off and nothing else: "123\r\n" with "\n" leaves "123\r", which fails
  // ^\d+$ but passes \d+, because the pattern is searched for inside the reply. Bytes that are not
  // UTF-8 reach the report unchanged and are replaced by U+FFFD only in the log line. An empty
  // barcode ends the event without a retry and with the normal pause.
  const std::vector<Case> cases = {
      {"NoRead, NoRead, digits",
       R"(^\d+$)",
       "$",
       3,
       {"NoRead$", "NoRead$", "12345$"},
       {{"12345", ""}},
       {kPoll},
       "info ScannerConnector.Start 读取到有效条码: 12345"},
      {"read error, then mismatch", R"(^\d+$)", "$", 2, {"PART", "NoRead$"}, {}, {1s, 1s}, allMismatched},
      {"mismatch, then read error", R"(^\d+$)", "$", 2, {"NoRead$", "PART"}, {}, {1s}, gaveUp(2)},
      {"carriage return fails an anchored pattern",
       R"(^\d+$)",
       "\n",
       3,
       {"123\r\n", "123\r\n", "123\r\n"},
       {},
       {1s},
       allMismatched},
      {"carriage return is reported",
       R"(\d+)",
       "\n",
       3,
       {"123\r\n"},
       {{"123\r", ""}},
       {kPoll},
       "info ScannerConnector.Start 读取到有效条码: 123\r"},
      {"a match inside the reply accepts all of it",
       R"(\d{3})",
       "$",
       3,
       {"AB123CD$"},
       {{"AB123CD", ""}},
       {kPoll},
       "info ScannerConnector.Start 读取到有效条码: AB123CD"},
      {"bytes that are not UTF-8 around a match",
       R"(\d{3})",
       "$",
       3,
       {"\xFF"
        "123\xC3$"},
       {{"\xFF"
         "123\xC3",
         ""}},
       {kPoll},
       "info ScannerConnector.Start 读取到有效条码: \uFFFD123\uFFFD"},
      {"empty barcode is not reported",
       "",
       "$",
       3,
       {"$"},
       {},
       {kPoll},
       "warning ScannerConnector.Start 读取到的条码为空"},
      {"one attempt gives up at once", "", "$", 1, {"PART"}, {}, {1s}, gaveUp(1)},
      {"every attempt fails", "", "$", 3, {"PART", "PART", "PART"}, {}, {1s, 1s, 1s}, gaveUp(3)},
  };
  // The coil stays set for the whole table. Every row still gets its edge, because a new station
  // starts with the trigger remembered as clear.
  device->setCoil(0, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config.Scanner.BarcodeRegex = c.regex;
    config.Scanner.BarcodeDelimiter = c.delimiter;
    config.Scanner.MaxRetry = c.maxRetry;
    scannerSim->setReplies(c.replies);
    scannerSim->setFallbackReply("");
    reports.clear();
    auto s = station();
    // Cleared after the station is made, so that the lines logged at creation, such as the pattern
    // line, stay out of the checks below.
    sink->clear();
    clock.clearSleeps();
    s->pollOnce();
    EXPECT_EQ(reports, c.reports);
    EXPECT_EQ(clock.sleeps(), c.sleeps);
    EXPECT_EQ(count(c.decisiveLine), 1u);
    const auto lines = sink->lines();
    // Matches by prefix, since each of these lines goes on with the number of the attempt.
    const auto attempts = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("info ScannerConnector.Start 开始读取条码");
    });
    // A row without an accepted reply must use up maxRetry; the others stop at the last scripted
    // reply. "AB123CD$" is accepted at once, so 1 attempt is expected although 3 are allowed.
    EXPECT_EQ(attempts, c.reports.empty() && c.decisiveLine != "warning ScannerConnector.Start 读取到的条码为空"
                            ? c.maxRetry
                            : static_cast<int64_t>(c.replies.size()));
    // Every event ends with the trigger remembered as set.
    EXPECT_TRUE(s->client().lastTriggerState());
  }
}

TEST_F(ScannerStationTest, FailedAttemptReconnectsTheScannerOnlyBeforeAnotherAttempt) {
  device->setCoil(0, true);
  config.Scanner.MaxRetry = 2;
  scannerSim->setReplies({"PART", "OK-1$"});
  auto s = station();
  s->pollOnce();
  // The scanner is dropped before the error is logged, and it is reconnected before the 1s wait,
  // not after it.
  const std::vector<std::string> between = {
      "info ScannerClient.DisconnectScanner 已断开扫码枪连接",
      "error ScannerConnector.Start 读取条码失败: 读取扫码枪响应失败: read tcp " + scannerEndpoint() + ": i/o timeout",
      "info ScannerConnector.Start 扫码枪已断开，尝试重新连接...",
      "info ScannerClient.ConnectScanner 成功连接到扫码枪 " + scannerEndpoint(),
      "info ScannerConnector.Start 等待1秒后重试...",
      "info ScannerConnector.Start 开始读取条码，第 2 次",
  };
  const auto lines = sink->lines();
  // std::search finds the lines only as one unbroken run, so any other line logged between them
  // fails the test.
  EXPECT_NE(std::search(lines.begin(), lines.end(), between.begin(), between.end()), lines.end());
  EXPECT_EQ(reports, (std::vector<Report>{{"OK-1", ""}}));
  EXPECT_EQ(scannerSim->connectionsAccepted(), 2u);

  // With one attempt left the failure gives up without reconnecting; the next pass
  // reconnects the scanner and, the trigger still set, starts no event.
  config.Scanner.MaxRetry = 1;
  // The station made above is kept: it reads MaxRetry from the config during the pass, so the new
  // limit applies without making another one.
  scannerSim->setReplies({"PART"});
  // A pass with the coil clear is needed first, or the second box would not count as a new edge.
  device->setCoil(0, false);
  s->pollOnce();
  device->setCoil(0, true);
  sink->clear();
  clock.clearSleeps();
  s->pollOnce();
  EXPECT_THAT(sink->lines(), Not(Contains("info ScannerConnector.Start 扫码枪已断开，尝试重新连接...")));
  EXPECT_FALSE(s->client().IsScannerConnected());
  s->pollOnce();
  // The connect line is the last one, so a trigger read that finds no edge logs nothing.
  EXPECT_EQ(sink->lines().back(), "info ScannerClient.ConnectScanner 成功连接到扫码枪 " + scannerEndpoint());
  // The first pause closes the event that gave up, the second the pass that only reconnected.
  EXPECT_EQ(clock.sleeps(), (std::vector<nanoseconds>{1s, kPoll}));
  // Two commands for the first box and one for the second; the reconnecting pass sent none.
  EXPECT_EQ(scannerSim->commandCount(), 3u);
}

// The fault is armed for one reply, so only the first box meets the burst. The second must be
// given the answer to its own command, not input left over from the first.
TEST_F(ScannerStationTest, ABurstOnOneBoxNeverGivesTheNextBoxAStaleBarcode) {
  scannerSim->setReplies({"BOX-1$", "BOX-2$"});
  scannerSim->setFault(ScannerFault::burst(1000), 1);
  device->setCoil(0, true);
  auto s = station();
  s->pollOnce();
  device->setCoil(0, false);
  s->pollOnce();
  device->setCoil(0, true);
  s->pollOnce();
  EXPECT_EQ(reports, (std::vector<Report>{{"BOX-1", ""}, {"BOX-2", ""}}));
  // The second box took one attempt, no retry pause.
  EXPECT_EQ(scannerSim->commandCount(), 2u);
  EXPECT_EQ(clock.sleeps(), std::vector<nanoseconds>(3, kPoll));
  // The scanner connection was replaced once during the three passes, and the counts above show
  // that this cost neither a second command nor a longer pause.
  EXPECT_EQ(scannerSim->connectionsAccepted(), 2u);
}

// With the scanner unreachable the pass ends before the trigger is read. Reading it would remember
// the coil as set and so use up the edge of a box that cannot be scanned yet.
TEST_F(ScannerStationTest, ScannerDownKeepsTheTriggerUnread) {
  device->setCoil(0, true);
  // Taken while the simulator is still running, as the expected error names the port it was
  // listening on.
  const std::string endpoint = scannerEndpoint();
  scannerSim->stop();
  auto s = station();
  s->pollOnce();
  s->pollOnce();
  const std::string failed =
      "error ScannerConnector.Start 连接扫码枪失败: 连接扫码枪失败: dial tcp " + endpoint + ": Connection refused";
  // The second pass starts at the scanner lines because the Modbus connection from the first is
  // kept.
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                               "info ScannerConnector.Start 正在连接Modbus设备...",
                               "info ScannerClient.ConnectModbus 成功连接到Modbus设备",
                               "info ScannerConnector.Start 正在连接扫码枪...",
                               failed,
                               "info ScannerConnector.Start 等待3秒后重试...",
                               "info ScannerConnector.Start 正在连接扫码枪...",
                               failed,
                               "info ScannerConnector.Start 等待3秒后重试...",
                           }));
  EXPECT_EQ(triggerReads(), 0u);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(clock.sleeps(), (std::vector<nanoseconds>{3s, 3s}));
}

TEST_F(ScannerStationTest, ModbusDropReconnectsOnlyTheModbusSide) {
  auto s = station();
  s->pollOnce();
  // Armed after the first pass, so that both connections are up and the fault strikes the trigger
  // read of the second.
  device->setFault(ModbusFault::closeMidFrame().forFunction(1), 1);
  sink->clear();
  s->pollOnce();
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                               "error ScannerConnector.Start 读取触发位失败: 读取触发位失败(FC1): unexpected EOF",
                               "info ScannerClient.DisconnectModbus 已断开Modbus连接",
                               "info ScannerConnector.Start 等待3秒后重连...",
                           }));
  EXPECT_TRUE(s->client().IsScannerConnected());
  sink->clear();
  s->pollOnce();
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                               "info ScannerConnector.Start 正在连接Modbus设备...",
                               "info ScannerClient.ConnectModbus 成功连接到Modbus设备",
                           }));
  EXPECT_EQ(device->connectionsAccepted(), 2u);
  // The first scanner connection is still the only one.
  EXPECT_TRUE(scannerSim->waitFor(
      [&] { return scannerSim->connectionsAccepted() == 1 && scannerSim->connectionsOpen() == 1; }, 10s));
  // The failed read replaces the normal pause with 3s; the pass that reconnects is back to the
  // short one.
  EXPECT_EQ(clock.sleeps(), (std::vector<nanoseconds>{kPoll, 3s, kPoll}));
}

// A trigger reply whose byte count does not answer the one coil asked for is a failed
// trigger read: the Modbus side is dropped, nothing is asked of the scanner, and the
// trigger still set is the event's edge once the device answers right.
TEST_F(ScannerStationTest, TriggerReplyThatDoesNotAnswerTheReadIsAFailedTriggerRead) {
  scannerSim->setReplies({"BOX-0042$"});
  device->setCoil(0, true);
  device->setFault(ModbusFault::byteCount(0).forFunction(1), 1);
  auto s = station();
  s->pollOnce();
  const auto lines = sink->lines();
  // Stops the test if there are too few lines, since stepping back three from the end would then
  // leave the vector.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"error ScannerConnector.Start 读取触发位失败: 读取触发位失败(FC1): modbus: "
                                      "response byte count '0' does not match quantity '1' asked for",
                                      "info ScannerClient.DisconnectModbus 已断开Modbus连接",
                                      "info ScannerConnector.Start 等待3秒后重连..."}));
  // A failed read must leave the remembered state alone. Had it been stored as set, the box would
  // never be scanned.
  EXPECT_FALSE(s->client().lastTriggerState());
  EXPECT_EQ(scannerSim->commandCount(), 0u);
  // The first of these passes reconnects, reads the coil as set and scans; the second finds it
  // unchanged, so there is a single report and command.
  s->pollOnce();
  s->pollOnce();
  EXPECT_EQ(reports, (std::vector<Report>{{"BOX-0042", ""}}));
  EXPECT_EQ(scannerSim->commandCount(), 1u);
  EXPECT_EQ(device->connectionsAccepted(), 2u);
  EXPECT_EQ(clock.sleeps(), (std::vector<nanoseconds>{3s, kPoll, kPoll}));
}

TEST_F(ScannerStationTest, PatternIsCompiledOnceAndPollIntervalHasAFloor) {
  config.Scanner.BarcodeRegex = R"(^\d+$)";
  auto s = station();
  // The pattern is handled when the station is created, before any pass, and is logged once.
  EXPECT_EQ(sink->lines(), std::vector<std::string>{R"(info ScannerConnector.Start 条码正则规则: ^\d+$)"});
  for (const std::string& bad : std::vector<std::string>{"(", "[z-a]", "a{1001}", "*a", "\xFF"}) {
    config.Scanner.BarcodeRegex = bad;
    // Calls create directly, because station() would record the expected failure as a test
    // failure.
    auto made = ScannerConnector::create(context);
    ASSERT_FALSE(made) << bad;
    EXPECT_FALSE(made.error().message.empty());
  }
  config.Scanner.BarcodeRegex = "";
  // An interval of 50 ms is raised to the floor of 100 ms, while 0 is turned into 500 ms by the
  // defaults.
  config.Scanner.ReadMillis = 50;
  EXPECT_EQ(station()->pollInterval(), 100ms);
  config.Scanner.ReadMillis = 0;
  applyConfigDefaults(config);
  EXPECT_EQ(station()->pollInterval(), 500ms);
}

// The photo: taken by a real CameraClient from the camera simulator, archived in a
// temporary directory, its URL joined from the prefix and the archive path.
class ScannerCameraTest : public ScannerStationTest {
 protected:
  // The base set-up must run first: it assigns the whole config and would wipe the camera
  // settings. The camera port is known only after the simulator has started, and the client is
  // made once the config holds it.
  void SetUp() override {
    ScannerStationTest::SetUp();
    config.Camera = cameratest::cameraConfig(dir / "watch", dir / "archive");
    linesim::CameraSimulator::Options options;
    options.watchDir = dir / "watch";
    options.subdir = "images";
    options.clock = &clock;
    auto sim = linesim::CameraSimulator::start(options);
    ASSERT_TRUE(sim) << sim.error().message;
    cameraSim = std::move(*sim);
    config.Camera.CameraPort = cameraSim->port();
    camera = std::make_unique<CameraClient>(config, logger, clock);
    config.Scanner.EnableCamera = true;
    scannerSim->setFallbackReply("BOX-7$");
    device->setCoil(0, true);
  }

  // Declared before the simulator and the client, so the directory is destroyed after both of
  // them.
  TempDir dir;
  std::unique_ptr<linesim::CameraSimulator> cameraSim;
  std::unique_ptr<CameraClient> camera;
};

TEST_F(ScannerCameraTest, PictureUrlJoinsThePrefixSlashAndArchivePath) {
  // The slash is added whatever the prefix ends in: "/pics/" gives "/pics//" before the archive
  // path, and an empty prefix gives a URL that starts with "/".
  for (const std::string prefix : {"http://127.0.0.1:8080", "http://127.0.0.1:8080/pics/", ""}) {
    SCOPED_TRACE(prefix);
    config.Camera.PictureUrlPrefix = prefix;
    context.camera = camera.get();
    reports.clear();
    station()->pollOnce();
    ASSERT_EQ(reports.size(), 1u);
    const std::string& url = reports[0].url;
    ASSERT_TRUE(url.starts_with(prefix + "/")) << url;
    const std::string path = url.substr(prefix.size() + 1);
    EXPECT_TRUE(std::regex_match(path, std::regex(R"(\d{8}/\d{8}-\d{6}(-\d+)?\.jpg)"))) << path;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "archive" + "/" + path)) << path;
    EXPECT_EQ(count("info ScannerConnector.Start 拍照成功，图片URL: " + url), 1u);
    EXPECT_EQ(reports[0].barcode, "BOX-7");
  }
  EXPECT_EQ(cameraSim->shotCount(), 3u);
}

TEST_F(ScannerCameraTest, WithoutAPhotoTheBarcodeIsReportedWithAnEmptyUrl) {
  struct Case {
    std::string name;
    bool enable;
    bool haveCamera;
    bool cameraDown;
    std::string warning;  // empty: none
  };
  // Row order matters: the second row stops the camera simulator for good, and the third does not
  // need it.
  const std::vector<Case> cases = {
      {"camera off", false, true, false, ""},
      {"camera fails", true, true, true, "拍照失败，重试3次后放弃"},
      {"no camera client", true, false, false, "相机客户端不可用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config.Scanner.EnableCamera = c.enable;
    context.camera = c.haveCamera ? camera.get() : nullptr;
    if (c.cameraDown) cameraSim->stop();
    reports.clear();
    sink->clear();
    station()->pollOnce();
    EXPECT_EQ(reports, (std::vector<Report>{{"BOX-7", ""}}));
    const auto lines = sink->lines();
    // For the row without a warning this looks for the bare message prefix, which must be absent.
    const bool warned =
        std::find(lines.begin(), lines.end(),
                  "warning ScannerConnector.Start 拍照失败，将继续上报条码: " + c.warning) != lines.end();
    EXPECT_EQ(warned, !c.warning.empty());
  }
  EXPECT_EQ(cameraSim->shotCount(), 0u);
}

TEST_F(ScannerCameraTest, EveryEdgeBecomesOneRecordWithItsShot) {
  // Local to the test, while the context keeps only a pointer to it. Each station below is a
  // temporary, so it is gone before the log is.
  EventLog events(dir / "logs", logger, clock);
  context.events = &events;
  config.WMS.LocCode = "L-3";
  context.camera = camera.get();
  station()->pollOnce();  // photographed
  context.camera = nullptr;
  station()->pollOnce();  // no camera client
  config.Scanner.EnableCamera = false;
  station()->pollOnce();  // camera off
  config.Scanner.BarcodeRegex = "^NEVER$";
  station()->pollOnce();  // no reply matches: nothing reported
  // Four edges but three reports; the records below must still include the edge that reported
  // nothing.
  ASSERT_EQ(reports.size(), 3u);

  const auto records = readEventDirectory(std::filesystem::path(dir / "logs") / "events");
  ASSERT_EQ(records.size(), 4u);
  for (const EventRecord& r : records) {
    EXPECT_EQ(r.station, "scanner");
    EXPECT_EQ(r.locCode, "L-3");
  }
  EXPECT_EQ(records[0].barcode, "BOX-7");
  EXPECT_EQ(records[0].shot, ShotOutcome::Taken);
  // The record holds the photo's path inside the archive, without the prefix that the reported URL
  // carries.
  EXPECT_EQ(config.Camera.PictureUrlPrefix + "/" + records[0].photo, reports[0].url);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "archive" + "/" + records[0].photo)) << records[0].photo;
  EXPECT_EQ(records[0].wms, WmsOutcome::Delivered);
  EXPECT_EQ(records[0].detail, "");

  // An enabled camera with no client counts as a failed shot, with the reason in detail; only a
  // camera switched off counts as Off.
  EXPECT_EQ(records[1].shot, ShotOutcome::Failed);
  EXPECT_EQ(records[1].photo, "");
  EXPECT_EQ(records[1].detail, "相机客户端不可用");
  EXPECT_EQ(records[1].wms, WmsOutcome::Delivered);

  EXPECT_EQ(records[2].shot, ShotOutcome::Off);
  EXPECT_EQ(records[2].detail, "");

  EXPECT_EQ(records[3].barcode, "");
  // With no barcode accepted nothing is sent, so the attempts checked next stay at 0.
  EXPECT_EQ(records[3].wms, WmsOutcome::NotSent);
  EXPECT_EQ(records[3].attempts, 0);
  EXPECT_EQ(records[3].detail, "所有重试均因条码未通过正则校验");
  // The fake clock moves only in the station's waits (pauses), so its own share is nil.
  for (const EventRecord& r : records) EXPECT_DOUBLE_EQ(r.stationMs, 0.0);
}

}  // namespace

namespace {

// The code is 2 for a delivered box and 3 for no read, plus 16 when the camera is enabled but
// there is no photo: 2 + 16 = 18 and 3 + 16 = 19. With the camera disabled a no read stays 3.
TEST_F(ScannerCameraTest, HandshakeCodesFlagABoxWithoutAPhoto) {
  EventLog events(dir / "logs", logger, clock);
  context.events = &events;
  config.Scanner.AckRegister = 30;
  context.camera = camera.get();
  station()->pollOnce();  // photographed and delivered
  context.camera = nullptr;
  station()->pollOnce();  // delivered without a photo
  config.Scanner.BarcodeRegex = "^NEVER$";
  station()->pollOnce();  // no read, and so no photo either
  config.Scanner.EnableCamera = false;
  station()->pollOnce();  // no read at a station without a camera

  std::vector<int> codes;
  for (const EventRecord& r : readEventDirectory(std::filesystem::path(dir / "logs") / "events")) {
    EXPECT_TRUE(r.ackWritten);
    codes.push_back(r.ackCode);
  }
  EXPECT_EQ(codes, (std::vector<int>{2, 18, 19, 3}));
  // Each event overwrites the same register, so it ends with the code of the last one.
  EXPECT_EQ(device->holdingRegister(30), 3);
}

}  // namespace
