// The real service binary on a simulated Modbus line writes one event record per box:
// nothing sent for an empty barcode, journaled while the WMS is down, redelivered once it
// is back (same trigger time), delivered at once; and its log retention removes an event
// day file older than events.keep_days, leaving today's and foreign names alone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/service_process.h"
#include "linesim/modbus/modbus_simulator.h"
#include "linesim/wms/wms_sim.h"
#include "support/event_lines.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linesim::ModbusSimulator;

constexpr auto kLimit = 60s;  // generous: the sanitizer build is slow

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class EventRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(name);
    auto plc = ModbusSimulator::start();
    ASSERT_TRUE(plc.has_value()) << plc.error().message;
    plc_ = std::move(*plc);
    wmsPort_ = freePort();  // nothing listens there until the test starts the simulator
    writeFile(work_.path() / "config.json",
              fmt::format(R"({{"protocol":"modbus","modbus":{{"host":"127.0.0.1","port":{},"slave_id":1,)"
                          R"("read_millis":100,"trigger_addr":0,"trigger_value":1,"trigger_fun_code":3,)"
                          R"("string_addr":10,"string_fun_code":3,"string_max_length":20}},)"
                          R"("wms":{{"api_url":"http://127.0.0.1:{}/api/report","loc_code":"L-1","redeliver":true}},)"
                          R"("log":{{"directory":"./logs"}},"events":{{"keep_days":3}}}})",
                          plc_->port(), wmsPort_));
    fs::create_directories(eventsDir());
  }

  fs::path eventsDir() const { return work_.path() / "logs" / "events"; }
  std::vector<EventRecord> records() const { return readEventDirectory(eventsDir()); }
  bool recordsReach(size_t n) const {
    return waitUntil([&] { return records().size() >= n; }, kLimit);
  }
  // The trigger falls, and the station has read it clear: a request that arrives after
  // the change is answered with it.
  void boxLeaves() {
    plc_->setHoldingRegister(0, 0);
    const size_t before = plc_->requests().size();
    ASSERT_TRUE(waitUntil([&] { return plc_->requests().size() >= before + 2; }, kLimit));
  }
  // A box arrives: its barcode, then the trigger.
  void box(std::string_view code) {
    plc_->setString(ModbusSimulator::Table::HoldingRegisters, 10, code);
    plc_->setHoldingRegister(0, 1);
  }

  TempDir work_;
  std::unique_ptr<ModbusSimulator> plc_;
  uint16_t wmsPort_ = 0;
};

TEST_F(EventRecords, EachBoxIsRecordedAndAJournaledOneAgainWhenRedelivered) {
  writeFile(eventsDir() / "20000101.jsonl", "{}\n");
  writeFile(eventsDir() / "notes.txt", "keep me\n");
  const int64_t start = nowMillis();
  {
    ServiceProcess service(SCANBRIDGE_BINARY, work_.path());
    ASSERT_TRUE(waitUntil([&] { return !fs::exists(eventsDir() / "20000101.jsonl"); }, kLimit)) << service.err();
    box("");  // the registers hold no text yet
    ASSERT_TRUE(recordsReach(1)) << service.err();
    boxLeaves();
    box("BOX-2");  // the WMS is down
    ASSERT_TRUE(recordsReach(2)) << service.err();
    plc_->setHoldingRegister(0, 0);
    service.kill();
  }
  auto got = records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].wms, WmsOutcome::NotSent);
  EXPECT_EQ(got[0].barcode, "");
  EXPECT_EQ(got[0].detail, "读取到的条码为空");
  EXPECT_EQ(got[1].wms, WmsOutcome::Journaled);
  EXPECT_EQ(got[1].barcode, "BOX-2");
  EXPECT_EQ(got[1].attempts, 1);
  EXPECT_TRUE(got[1].detail.starts_with("HTTP请求失败: ")) << got[1].detail;
  const std::string journal = readFile(work_.path() / "logs" / "undelivered.jsonl");
  EXPECT_EQ(nlohmann::json::parse(journal).at("trigger").get<int64_t>(), got[1].triggerMs) << journal;

  auto wms = linesim::WmsSimulator::start(wmsPort_);
  ASSERT_TRUE(wms.has_value()) << wms.error().message;
  (*wms)->setDefault(linesim::WmsAnswer::reply(200, R"({"success":true})"));
  {
    ServiceProcess again(SCANBRIDGE_BINARY, work_.path());
    ASSERT_TRUE(recordsReach(3)) << again.err();  // the journal goes out at start
    box("BOX-1");
    ASSERT_TRUE(recordsReach(4)) << again.err();
    again.kill();
  }
  const int64_t end = nowMillis();
  got = records();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].wms, WmsOutcome::Redelivered);
  EXPECT_EQ(got[2].barcode, "BOX-2");
  EXPECT_EQ(got[2].triggerMs, got[1].triggerMs) << "the same container";
  EXPECT_EQ(got[3].wms, WmsOutcome::Delivered);
  EXPECT_EQ(got[3].barcode, "BOX-1");
  EXPECT_EQ(got[3].attempts, 1);
  EXPECT_EQ(got[3].detail, "");
  for (const EventRecord& r : got) {
    EXPECT_EQ(r.station, "modbus");
    EXPECT_EQ(r.locCode, "L-1");
    EXPECT_EQ(r.shot, ShotOutcome::Off);
    EXPECT_GE(r.triggerMs, start);
    EXPECT_LE(r.triggerMs, end);
    EXPECT_GE(r.latencyMs, r.stationMs);
    EXPECT_GE(r.stationMs, 0.0);
  }
  EXPECT_TRUE(fs::exists(eventsDir() / "notes.txt"));
}

}  // namespace
