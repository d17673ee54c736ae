// The real service binary asked to stop (SIGTERM, as the service manager sends on stop,
// restart and upgrade) while a container's report is under way to a WMS that keeps
// failing: the process ends with status 0 without waiting out the attempts left, and the
// container is in the undelivered journal and in the event records. Without a
// redelivery the stop lands in the pauses between attempts; with one, during the single
// attempt (the WMS answers late), which is let finish. When the disk refuses the journal,
// the report is held, recorded as such, and written whole to the log and standard error.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <sstream>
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
using linesim::WmsAnswer;

constexpr auto kLimit = 60s;  // generous: the sanitizer build is slow
// Shorter than the retries left after the second attempt (eight 3-second pauses), so a
// service that waits them out does not pass.
constexpr auto kStopLimit = 20s;

struct StopCase {
  const char* name;
  bool redeliver;
  WmsAnswer answer;      // every answer of the WMS
  size_t requestsSeen;   // the stop is sent once the WMS has seen this many
  bool journalRefused = false;  // undelivered.jsonl cannot be written (a directory stands there)
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopService : public ::testing::TestWithParam<StopCase> {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(name);
    auto plc = ModbusSimulator::start();
    ASSERT_TRUE(plc.has_value()) << plc.error().message;
    plc_ = std::move(*plc);
    auto wms = linesim::WmsSimulator::start();
    ASSERT_TRUE(wms.has_value()) << wms.error().message;
    wms_ = std::move(*wms);
    wms_->setDefault(GetParam().answer);
    writeFile(work_.path() / "config.json",
              fmt::format(R"({{"protocol":"modbus","modbus":{{"host":"127.0.0.1","port":{},"slave_id":1,)"
                          R"("read_millis":100,"trigger_addr":0,"trigger_value":1,"trigger_fun_code":3,)"
                          R"("string_addr":10,"string_fun_code":3,"string_max_length":20}},)"
                          R"("wms":{{"api_url":"{}","loc_code":"L-1","redeliver":{}}},)"
                          R"("log":{{"directory":"./logs"}}}})",
                          plc_->port(), wms_->url(), GetParam().redeliver));
    if (GetParam().journalRefused) fs::create_directories(logs() / "undelivered.jsonl");
  }

  fs::path logs() const { return work_.path() / "logs"; }

  TempDir work_;
  std::unique_ptr<ModbusSimulator> plc_;
  std::unique_ptr<linesim::WmsSimulator> wms_;
};

TEST_P(StopService, AReportUnderWayIsJournaledAndRecordedBeforeTheProcessEnds) {
  const StopCase& c = GetParam();
  ServiceProcess service(SCANBRIDGE_BINARY, work_.path());
  plc_->setString(ModbusSimulator::Table::HoldingRegisters, 10, "BOX-7");
  plc_->setHoldingRegister(0, 1);
  ASSERT_TRUE(wms_->waitForRequests(c.requestsSeen, kLimit)) << service.err();

  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  const auto end = service.waitExit(kStopLimit);
  ASSERT_TRUE(end.has_value()) << "still running after the stop request";
  EXPECT_TRUE(end->exited) << "ended by signal " << end->status;
  EXPECT_EQ(end->status, 0) << service.err();
  EXPECT_LT(wms_->requestCount(), 10u);

  const std::string log = readFile(logs() / "main.log");
  // The journal line, from the journal or, when the disk refused it, whole from the log's
  // last word on it and from standard error.
  std::string line;
  if (c.journalRefused) {
    const std::string lost = "未能写入的未送达记录: ";
    const size_t at = service.err().find(lost);
    ASSERT_NE(at, std::string::npos) << service.err();
    line = service.err().substr(at + lost.size());
    line = line.substr(0, line.find('\n'));
    bool logged = false;
    std::istringstream logLines(log);
    for (std::string logLine; std::getline(logLines, logLine);) {
      logged = logged || nlohmann::json::parse(logLine).at("msg") == "扫码枪监控程序停止: " + lost + line;
    }
    EXPECT_TRUE(logged) << log;
  } else {
    line = readFile(logs() / "undelivered.jsonl");
  }
  ASSERT_FALSE(line.empty());
  const auto entry = nlohmann::json::parse(line);
  EXPECT_EQ(entry.at("containerCode"), "BOX-7");
  EXPECT_EQ(entry.at("locationCode"), "L-1");

  const std::vector<EventRecord> records = readEventDirectory(logs() / "events");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].barcode, "BOX-7");
  EXPECT_EQ(records[0].wms, c.journalRefused ? WmsOutcome::Held : WmsOutcome::Journaled);
  EXPECT_EQ(records[0].triggerMs, entry.at("trigger").get<int64_t>());
  EXPECT_EQ(static_cast<size_t>(records[0].attempts), wms_->requestCount());

  EXPECT_NE(log.find("扫码枪监控程序收到停止信号 SIGTERM, 正在停止"), std::string::npos) << log;
  EXPECT_NE(log.find("扫码枪监控程序已停止"), std::string::npos) << log;
  if (!c.redeliver) {
    EXPECT_NE(log.find("reportToWMS 服务正在停止, 放弃重试条码 BOX-7"), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopService,
    ::testing::Values(StopCase{"RetriedReport", false, WmsAnswer::reply(503, "busy"), 2},
                      StopCase{"AttemptUnderWayWithRedelivery", true, WmsAnswer::reply(503, "busy").delayed(1500ms), 1},
                      StopCase{"RetriedReportTheDiskRefuses", false, WmsAnswer::reply(503, "busy"), 2, true}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
