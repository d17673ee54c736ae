// The real service binary with the PLC handshake on a simulated Modbus line: the test plays
// the PLC program (raise the trigger, hold it until a final code is in the handshake
// register, lower it, wait for Ready) and checks each box's code: delivered, no read, refused
// by the WMS, not delivered yet (WMS away, redelivery on), and a code whose writes were
// refused and that was written again while the trigger stayed set. The station polls once a
// second, and the PLC program would have dropped each trigger after 150 ms without the
// handshake. Without the handshake, a box counter makes boxes that pass while the station is
// busy with the WMS show up as a "missed" record.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/service_process.h"
#include "linesim/modbus/modbus_simulator.h"
#include "linesim/wms/wms_sim.h"
#include "support/event_lines.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linesim::ModbusFault;
using linesim::ModbusSimulator;
using linesim::WmsAnswer;

constexpr auto kLimit = 60s;  // generous: the sanitizer build is slow
constexpr uint16_t kTrigger = 0;
constexpr uint16_t kAck = 30;
constexpr uint16_t kCounter = 31;

class HandshakeApp : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(name);
    auto plc = ModbusSimulator::start();
    ASSERT_TRUE(plc.has_value()) << plc.error().message;
    plc_ = std::move(*plc);
    auto wms = linesim::WmsSimulator::start();
    ASSERT_TRUE(wms.has_value()) << wms.error().message;
    wms_ = std::move(*wms);
    wms_->setDefault(WmsAnswer::reply(200, R"({"success":true})"));
  }

  void writeConfig(int readMillis, bool redeliver, std::string handshake) {
    writeFile(work_.path() / "config.json",
              fmt::format(R"({{"protocol":"modbus","modbus":{{"host":"127.0.0.1","port":{},"slave_id":1,)"
                          R"("read_millis":{},"trigger_addr":{},"trigger_value":1,"trigger_fun_code":3,)"
                          R"("string_addr":10,"string_fun_code":3,"string_max_length":20{}}},)"
                          R"("wms":{{"api_url":"{}","loc_code":"L-1","redeliver":{}}},)"
                          R"("log":{{"directory":"./logs"}}}})",
                          plc_->port(), readMillis, kTrigger, handshake, wms_->url(), redeliver));
  }

  std::vector<EventRecord> records() const { return readEventDirectory(work_.path() / "logs" / "events"); }

  // One box as a PLC program with the handshake plays it: the barcode, the trigger, then
  // hold until a final code. Returns the code (-1 when none came), after lowering the
  // trigger and seeing Ready.
  int box(std::string_view barcode) {
    plc_->setString(ModbusSimulator::Table::HoldingRegisters, 10, std::string(barcode) + std::string(1, '\0'));
    plc_->setHoldingRegister(kTrigger, 1);
    int code = -1;
    const bool answered = waitUntil(
        [&] {
          const uint16_t value = plc_->holdingRegister(kAck);
          if ((value & ~0x10) < 2) return false;
          code = value;
          return true;
        },
        kLimit);
    plc_->setHoldingRegister(kTrigger, 0);
    if (!answered) return -1;
    EXPECT_TRUE(waitUntil([&] { return plc_->holdingRegister(kAck) == 0; }, kLimit)) << "Ready after the trigger fell";
    return code;
  }

  TempDir work_;
  std::unique_ptr<ModbusSimulator> plc_;
  std::unique_ptr<linesim::WmsSimulator> wms_;
};

TEST_F(HandshakeApp, EachBoxGetsItsCodeBeforeThePlcLetsItGo) {
  writeConfig(1000, true, fmt::format(R"(,"ack_register":{})", kAck));
  plc_->setHoldingRegister(kAck, 2);  // left from before a restart
  ServiceProcess service(SCANBRIDGE_BINARY, work_.path());
  ASSERT_TRUE(waitUntil([&] { return plc_->holdingRegister(kAck) == 0; }, kLimit)) << "Ready at start\n"
                                                                                   << service.err();

  EXPECT_EQ(box("BOX-1"), 2) << service.err();
  EXPECT_EQ(box(""), 3) << "no read";
  wms_->enqueue(WmsAnswer::reply(200, R"({"success":false,"message":"unknown container"})"));
  EXPECT_EQ(box("BOX-3"), 4) << "refused by the WMS";
  wms_->enqueue(WmsAnswer::reply(503, "busy"));
  wms_->enqueue(WmsAnswer::reply(503, "busy"));  // the redelivery's first try, too
  EXPECT_EQ(box("BOX-4"), 5) << "not delivered yet, after one attempt";
  // Busy and the final code are refused; the final code is written on a later pass.
  plc_->setFault(ModbusFault::writeRefused(4), 2);
  EXPECT_EQ(box("BOX-5"), 2);

  ASSERT_TRUE(waitUntil([&] { return records().size() >= 5; }, kLimit));
  std::vector<int> codes;
  std::vector<bool> written;
  for (const EventRecord& r : records()) {
    if (r.wms == WmsOutcome::Redelivered || r.wms == WmsOutcome::Rejected) continue;
    codes.push_back(r.ackCode);
    written.push_back(r.ackWritten);
  }
  EXPECT_EQ(codes, (std::vector<int>{2, 3, 4, 5, 2}));
  EXPECT_EQ(written, (std::vector<bool>{true, true, true, true, false}));
  size_t busy = 0;
  for (const auto& w : plc_->writes()) busy += w.address == kAck && w.values == std::vector<uint16_t>{1};
  EXPECT_EQ(busy, 4u) << "Busy on each rising edge (one of them refused)";
  const std::string log = readFile(work_.path() / "logs" / "main.log");
  EXPECT_NE(log.find("重试写入握手码 2 (delivered) 成功"), std::string::npos);
}

TEST_F(HandshakeApp, WithoutTheHandshakeBoxesPassingABusyStationAreCounted) {
  writeConfig(100, false, fmt::format(R"(,"box_counter_register":{})", kCounter));
  // The first report takes two seconds: the station is away from its trigger meanwhile.
  wms_->enqueue(WmsAnswer::reply(200, R"({"success":true})").delayed(2s));
  ServiceProcess service(SCANBRIDGE_BINARY, work_.path());
  ASSERT_TRUE(waitUntil([&] { return plc_->requests().size() >= 2; }, kLimit)) << service.err();

  const auto pulse = [&](uint16_t counter, std::string_view barcode, std::chrono::milliseconds hold) {
    plc_->setString(ModbusSimulator::Table::HoldingRegisters, 10, std::string(barcode) + std::string(1, '\0'));
    plc_->setHoldingRegister(kCounter, counter);
    plc_->setHoldingRegister(kTrigger, 1);
    std::this_thread::sleep_for(hold);
    plc_->setHoldingRegister(kTrigger, 0);
    std::this_thread::sleep_for(100ms);
  };
  pulse(1, "BOX-1", 300ms);
  ASSERT_TRUE(wms_->waitForRequests(1, kLimit)) << service.err();
  pulse(2, "BOX-2", 100ms);  // both pass while the report is under way
  pulse(3, "BOX-3", 100ms);
  ASSERT_TRUE(waitUntil([&] { return !records().empty(); }, kLimit)) << service.err();
  std::this_thread::sleep_for(300ms);  // the station is back and reads the trigger low
  plc_->setString(ModbusSimulator::Table::HoldingRegisters, 10, std::string("BOX-4") + std::string(1, '\0'));
  plc_->setHoldingRegister(kCounter, 4);
  plc_->setHoldingRegister(kTrigger, 1);
  ASSERT_TRUE(waitUntil([&] { return records().size() >= 3; }, kLimit)) << service.err();

  const auto got = records();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].barcode, "BOX-1");
  EXPECT_EQ(got[1].wms, WmsOutcome::Missed);
  EXPECT_EQ(got[1].boxCounterBefore, 1);
  EXPECT_EQ(got[1].boxCounter, 4);
  EXPECT_EQ(got[1].missed, 2);
  EXPECT_EQ(got[2].barcode, "BOX-4");
  EXPECT_EQ(got[2].ackCode, -1) << "no handshake, no code";
  const std::string log = readFile(work_.path() / "logs" / "main.log");
  EXPECT_NE(log.find("箱计数从 1 跳到 4: 2 个箱子未被检测到"), std::string::npos) << log;
}

}  // namespace
