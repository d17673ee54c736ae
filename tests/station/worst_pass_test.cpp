// Each station's slowest pass against the line simulators, measured against the stall
// bound the health check computes for the same time-outs. The devices answer slowly or
// not at all and the WMS never answers in time; the time-outs are shortened through the
// options, so they run on the real clock for milliseconds while every pause goes through
// a FakeClock. The pass's time is the fake time plus the real time it took.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "camera/camera_test_support.h"
#include "linesim/camera/camera_simulator.h"
#include "linesim/modbus/modbus_simulator.h"
#include "linesim/s7/s7_plc_simulator.h"
#include "linesim/scanner/scanner_simulator.h"
#include "linesim/wms/wms_sim.h"
#include "modbus/modbus_test_support.h"
#include "scanner/scanner_test_support.h"
#include "station/modbus_station.h"
#include "station/pass_bound.h"
#include "station/s7_station.h"
#include "station/scanner_station.h"
#include "support/fake_clock.h"
#include "support/memory_sink.h"
#include "support/temp_dir.h"
#include "wms/report.h"
#include "wms/wms_client.h"
#include "wms/wms_client_fixture.h"

namespace {

using namespace std::chrono_literals;
using linesim::ModbusFault;
using std::chrono::nanoseconds;

// Device and WMS time-outs of the tests: long enough for loopback, short on the real clock.
constexpr auto kTimeout = 300ms;
// A slow device answers this late, within the time-out.
constexpr auto kSlowAnswer = 200ms;

// The same options with every device and WMS time-out at zero: the bound then counts only
// the pauses, which all run on the FakeClock.
StationDeviceOptions withoutTimeouts(StationDeviceOptions devices) {
  devices.s7.timeout = 0s;
  devices.modbus.timeout = 0s;
  devices.scanner.modbus.timeout = 0s;
  devices.scanner.connectTimeout = 0s;
  devices.scanner.readTimeoutUnit = 0s;
  devices.camera.connectTimeout = 0s;
  devices.camera.readTimeoutUnit = 0s;
  return devices;
}

class WorstPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) {
      env.set(name, std::nullopt);
    }
    logger.setOutput(sink);
    wmsOptions.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout);
  }

  // Points the configuration at a WMS that answers only after the client has given up.
  void startSilentWms() {
    auto sim = linesim::WmsSimulator::start();
    ASSERT_TRUE(sim) << sim.error().message;
    wms = std::move(*sim);
    linesim::WmsAnswer late;
    late.delay = 10s;
    wms->setDefault(late);
    config.WMS.APIURL = wms->url();
    config.WMS.LocCode = "A-01";
    config.Log.Directory = dir.path().string();
    client = std::make_unique<WMSClient>(config, logger, wmsOptions);
  }

  // What one pass took: on the FakeClock (the pauses) and on the real clock (the time-outs
  // and the rest).
  struct Taken {
    nanoseconds fake;
    nanoseconds real;
  };
  Taken timed(const std::function<void()>& pass) {
    const Clock::MonoTime fakeStart = clock.monotonic();
    const auto realStart = std::chrono::steady_clock::now();
    pass();
    return {clock.monotonic() - fakeStart, std::chrono::steady_clock::now() - realStart};
  }

  // The pass fits the bound for these options, and its pauses alone fit the bound's
  // pauses, without the slack.
  void expectWithinBound(const Taken& taken, const StationDeviceOptions& devices) {
    const nanoseconds bound = longestStationPass(config, wmsOptions, kReportAttempts, devices);
    EXPECT_LE(taken.fake + taken.real, bound);
    WMSClientOptions noWait = wmsOptions;
    noWait.timeout = 0ms;
    const nanoseconds pauses =
        longestStationPass(config, noWait, kReportAttempts, withoutTimeouts(devices)) - kStationPassSlack;
    EXPECT_LE(taken.fake, pauses);
    const auto ms = [](nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    RecordProperty("pass_fake_ms", std::to_string(ms(taken.fake)));
    RecordProperty("pass_real_ms", std::to_string(ms(taken.real)));
    RecordProperty("bound_ms", std::to_string(ms(bound)));
    RecordProperty("bound_pauses_ms", std::to_string(ms(pauses)));
  }

  ReportFn reportToSilentWms() {
    return [this](std::string_view barcode, std::string_view url, Clock::WallTime) {
      ReportResult result = reportToWMS(*client, logger, clock, barcode, url);
      reports.push_back(result);
      return result;
    };
  }

  ScopedEnv env;
  TempDir dir;
  Config config;
  FakeClock clock;
  Logger logger{clock};
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Metrics metrics;
  WMSClientOptions wmsOptions;
  std::unique_ptr<linesim::WmsSimulator> wms;
  std::unique_ptr<WMSClient> client;
  std::vector<ReportResult> reports;
};

// Every report attempt of the pass ran into the WMS time-out and was given up.
void expectReportGivenUp(const std::vector<ReportResult>& reports) {
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].attempts, kReportAttempts);
  EXPECT_NE(reports[0].outcome, WmsOutcome::Delivered);
}

TEST_F(WorstPassTest, S7StationWithHandshakeAndBoxCounter) {
  auto plc = linesim::S7PlcSimulator::start();
  ASSERT_TRUE(plc) << plc.error().message;
  constexpr uint16_t kDb = 7;
  (*plc)->addDataBlock(kDb, 64);
  (*plc)->setString(kDb, 10, std::string("ABC123\0", 7));
  (*plc)->setBit(kDb, 2, 3, true);
  config.S7.Host = "127.0.0.1";
  config.S7.Port = (*plc)->port();
  config.S7.Slot = 1;
  config.S7.DB = kDb;
  config.S7.TriggerByte = 2;
  config.S7.TriggerBit = 3;
  config.S7.StringAddr = 10;
  config.S7.StringMaxLength = 20;
  config.S7.AckByte = 30;
  config.S7.BoxCounterByte = 40;
  startSilentWms();

  StationDeviceOptions devices;
  devices.s7.timeout = kTimeout;
  devices.s7.diagnostic = [](std::string_view) {};
  const StationContext context{config, logger, clock, reportToSilentWms(), metrics};
  S7Connector station(context, devices.s7);
  const Taken taken = timed([&] { station.pollOnce(); });

  expectReportGivenUp(reports);
  EXPECT_EQ((*plc)->bytes(kDb, 30, 1), std::vector<uint8_t>{static_cast<uint8_t>(HandshakeCode::NotDelivered)});
  expectWithinBound(taken, devices);
}

TEST_F(WorstPassTest, ModbusStationWithEveryRequestSlow) {
  auto device = linesim::ModbusSimulator::start();
  ASSERT_TRUE(device) << device.error().message;
  config = modbus_test::deviceConfig((*device)->port());
  config.Modbus.AckRegister = 50;
  config.Modbus.BoxCounterRegister = 60;
  (*device)->setString(linesim::ModbusSimulator::Table::HoldingRegisters, 10, "BOX-0042");
  (*device)->setCoil(0, true);
  startSilentWms();

  StationDeviceOptions devices;
  devices.modbus.timeout = kTimeout;
  const StationContext context{config, logger, clock, reportToSilentWms(), metrics};
  ModbusConnector station(context, devices.modbus);
  (*device)->setFault(ModbusFault::delayed(std::chrono::duration_cast<std::chrono::milliseconds>(kSlowAnswer)));
  const Taken taken = timed([&] { station.pollOnce(); });

  expectReportGivenUp(reports);
  EXPECT_EQ(metrics.triggerReadFailures.value(), 0u);
  expectWithinBound(taken, devices);
}

// The barcode comes on the last attempt, after the scanner stayed silent on the others;
// the camera confirms every shot but no photo ever appears; the report is given up.
TEST_F(WorstPassTest, ScannerStationWithCamera) {
  auto device = linesim::ModbusSimulator::start();
  ASSERT_TRUE(device) << device.error().message;
  auto scanner = linesim::ScannerSimulator::start({});
  ASSERT_TRUE(scanner) << scanner.error().message;
  config = scannertest::scannerConfig((*device)->port(), (*scanner)->port());
  config.Scanner.AckRegister = 50;
  config.Scanner.BoxCounterRegister = 60;
  config.Scanner.EnableCamera = true;
  config.HttpServer.MaxWaitingShots = 0;
  config.Camera = cameratest::cameraConfig(dir / "watch", dir / "archive");
  linesim::CameraSimulator::Options cameraSimOptions;
  cameraSimOptions.watchDir = dir / "watch";
  cameraSimOptions.subdir = "images";
  cameraSimOptions.clock = &clock;
  auto cameraSim = linesim::CameraSimulator::start(cameraSimOptions);
  ASSERT_TRUE(cameraSim) << cameraSim.error().message;
  config.Camera.CameraPort = (*cameraSim)->port();
  (*cameraSim)->setFault(linesim::CameraFault::noFile());
  (*scanner)->setFallbackReply("BOX-7$");
  (*scanner)->setFault(linesim::ScannerFault::silence(), static_cast<int>(config.Scanner.MaxRetry - 1));
  (*device)->setCoil(0, true);
  startSilentWms();

  StationDeviceOptions devices;
  devices.scanner = scannertest::shortReads();
  devices.scanner.modbus.timeout = kTimeout;
  devices.camera.readTimeoutUnit = 50ms;
  CameraClient camera(config, logger, clock, devices.camera);
  StationContext context{config, logger, clock, reportToSilentWms(), metrics};
  context.camera = &camera;
  auto station = ScannerConnector::create(context, devices.scanner);
  ASSERT_TRUE(station) << station.error().message;
  const Taken taken = timed([&] { (*station)->pollOnce(); });

  EXPECT_EQ(metrics.barcodeReadFailures.value(), static_cast<uint64_t>(config.Scanner.MaxRetry - 1));
  EXPECT_EQ((*cameraSim)->shotCount(), static_cast<size_t>(config.Camera.MaxRetry));
  expectReportGivenUp(reports);
  expectWithinBound(taken, devices);
}

}  // namespace
