// The real service binary with wms.redeliver on while the WMS refuses connections: a
// report that fails once is journaled and the station is back at its trigger, so the
// next box is seen at once; with the WMS back, both arrive in the order they came.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/service_process.h"
#include "linesim/modbus/modbus_simulator.h"
#include "linesim/wms/wms_sim.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linesim::ModbusSimulator;

constexpr auto kLimit = 60s;  // generous: the sanitizer build is slow

// The messages of the complete lines of main.log so far.
std::vector<std::string> logMessages(const fs::path& work) {
  std::vector<std::string> out;
  std::string log;
  if (fs::exists(work / "logs" / "main.log")) log = readFile(work / "logs" / "main.log");
  for (size_t start = 0, stop; (stop = log.find('\n', start)) != std::string::npos; start = stop + 1) {
    const auto line = nlohmann::json::parse(log.substr(start, stop - start), nullptr, false);
    if (line.is_object()) out.push_back(line.value("msg", ""));
  }
  return out;
}

size_t countContaining(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

class WatchingLine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(name);
    auto plc = ModbusSimulator::start();
    ASSERT_TRUE(plc.has_value()) << plc.error().message;
    plc_ = std::move(*plc);
    // Nothing listens on the WMS port until the test starts the simulator there.
    wmsPort_ = freePort();
    writeFile(work_.path() / "config.json",
              fmt::format(R"({{"protocol":"modbus","modbus":{{"host":"127.0.0.1","port":{},"slave_id":1,)"
                          R"("read_millis":100,"trigger_addr":0,"trigger_value":1,"trigger_fun_code":3,)"
                          R"("string_addr":10,"string_fun_code":3,"string_max_length":20}},)"
                          R"("wms":{{"api_url":"http://127.0.0.1:{}/api/report","loc_code":"L-1","redeliver":true}},)"
                          R"("log":{{"directory":"./logs"}}}})",
                          plc_->port(), wmsPort_));
  }

  std::vector<std::string> log() const { return logMessages(work_.path()); }
  bool logHas(std::string_view text, size_t times = 1) const { return countContaining(log(), text) >= times; }

  // A box arrives: its barcode, then the trigger.
  void box(std::string_view code) {
    plc_->setString(ModbusSimulator::Table::HoldingRegisters, 10, code);
    plc_->setHoldingRegister(0, 1);
  }
  // The box leaves, and the station has read the trigger clear.
  void boxLeaves() {
    const size_t seen = countContaining(log(), "读取触发位");
    plc_->setHoldingRegister(0, 0);
    ASSERT_TRUE(waitUntil([&] { return logHas("读取触发位", seen + 1); }, kLimit));
  }

  TempDir work_;
  std::unique_ptr<ModbusSimulator> plc_;
  uint16_t wmsPort_ = 0;
};

TEST_F(WatchingLine, TheNextBoxIsSeenWhileTheWmsIsDownAndBothArriveInOrder) {
  {
    ServiceProcess service(SCANBRIDGE_BINARY, work_.path());
    box("BOX-1");
    ASSERT_TRUE(waitUntil([&] { return logHas("未送达的条码 BOX-1 已记录到"); }, kLimit)) << service.err();
    boxLeaves();
    box("BOX-2");
    ASSERT_TRUE(waitUntil([&] { return logHas("未送达的条码 BOX-2 已记录到"); }, kLimit)) << service.err();
    boxLeaves();
    service.kill();
  }
  const std::vector<std::string> lines = log();
  // One attempt each and no retry pause: the station went straight back to its trigger.
  EXPECT_EQ(countContaining(lines, "reportToWMS 尝试上报条码 BOX-1 第 1 次"), 1u);
  EXPECT_EQ(countContaining(lines, "reportToWMS 尝试上报条码 BOX-1 第 2 次"), 0u);
  EXPECT_EQ(countContaining(lines, "上报条码失败, 3秒后重试"), 0u);
  EXPECT_EQ(countContaining(lines, "reportToWMS 上报条码失败, 已转交补发: HTTP请求失败: "), 2u);
  const auto box1 = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.find("未送达的条码 BOX-1 已记录到") != l.npos; });
  const auto box2 = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.find("读取到条码: BOX-2") != l.npos; });
  EXPECT_LT(box1, box2);

  // The WMS is back. The redelivery keeps its 30 s pause after its own failed attempt;
  // rather than wait for it, the service starts again and sends the journal at start.
  auto wms = linesim::WmsSimulator::start(wmsPort_);
  ASSERT_TRUE(wms.has_value()) << wms.error().message;
  std::mutex mu;
  std::vector<std::string> arrivals;  // guarded by mu
  (*wms)->onRequest([&](const linesim::WmsRequest& request) {
    std::lock_guard lock(mu);
    arrivals.push_back(nlohmann::json::parse(request.body).at("containerCode").get<std::string>());
  });
  (*wms)->setDefault(linesim::WmsAnswer::reply(200, R"({"success":true})"));
  ServiceProcess again(SCANBRIDGE_BINARY, work_.path());
  ASSERT_TRUE((*wms)->waitForRequests(2, kLimit)) << again.err();
  ASSERT_TRUE(waitUntil([&] { return logHas("成功补发条码 BOX-2"); }, kLimit));
  again.kill();
  std::lock_guard lock(mu);
  EXPECT_EQ(arrivals, (std::vector<std::string>{"BOX-1", "BOX-2"}));
}

}  // namespace
