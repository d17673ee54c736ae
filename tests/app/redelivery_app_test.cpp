// The real service binary redelivering a pre-filled journal to the WMS simulator, killed
// with SIGKILL (by PID) in the middle and started again: no entry is lost.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/service_process.h"
#include "linesim/wms/wms_sim.h"
#include "wms/undelivered_journal.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kEntries = 40;
constexpr auto kLimit = 60s;  // generous: the sanitizer build is slow

std::string code(int i) { return fmt::format("K{:03}", i); }

class RedeliveryService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child inherits the environment: no proxy between it and the simulator.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(name);
    auto sim = linesim::WmsSimulator::start();
    ASSERT_TRUE(sim.has_value()) << sim.error().message;
    sim_ = std::move(*sim);
    // Slow enough that a kill lands in the middle of the backlog.
    sim_->setDefault(linesim::WmsAnswer::reply(200, R"({"success":true})").delayed(20ms));
    sim_->onRequest([this](const linesim::WmsRequest& request) {
      std::lock_guard lock(mu_);
      arrivals_.push_back(nlohmann::json::parse(request.body).at("containerCode").get<std::string>());
    });
    // A station whose PLC never answers (port 1 refuses), so only the redelivery talks.
    writeFile(work_.path() / "config.json", fmt::format(R"({{"protocol":"s7","s7":{{"host":"127.0.0.1","port":1}},)"
                                                        R"("wms":{{"api_url":"{}","loc_code":"L-9","redeliver":true}},)"
                                                        R"("log":{{"directory":"./logs"}}}})",
                                                        sim_->url()));
    fs::create_directories(work_.path() / "logs");
    std::string journal;
    for (int i = 0; i < kEntries; ++i) {
      journal += undeliveredLine({std::chrono::system_clock::now(), code(i), "L-1", "", "HTTP请求失败: refused"});
    }
    writeFile(journalPath(), journal);
  }

  fs::path journalPath() const { return work_.path() / "logs" / "undelivered.jsonl"; }
  size_t arrivalCount() {
    std::lock_guard lock(mu_);
    return arrivals_.size();
  }
  std::vector<std::string> arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

  TempDir work_;
  std::unique_ptr<linesim::WmsSimulator> sim_;
  std::mutex mu_;
  std::vector<std::string> arrivals_;
};

TEST_F(RedeliveryService, KilledInTheMiddleAndRestartedLosesNoEntry) {
  constexpr int kKills = 3;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE(round);
    const size_t before = arrivalCount();
    ServiceProcess service(SCANBRIDGE_BINARY, work_.path());
    ASSERT_TRUE(waitUntil([&] { return arrivalCount() >= before + 7; }, kLimit)) << service.err();
    ASSERT_EQ(::kill(service.pid(), SIGKILL), 0);
    const auto end = service.waitExit(kLimit);
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->exited);
    EXPECT_EQ(end->status, SIGKILL);
  }
  ASSERT_LT(arrivalCount(), size_t{kEntries}) << "the kills came too late to land in the middle";

  ServiceProcess service(SCANBRIDGE_BINARY, work_.path());
  ASSERT_TRUE(waitUntil([&] { return fs::exists(journalPath()) && fs::file_size(journalPath()) == 0; }, kLimit))
      << readFile(journalPath());
  service.kill();

  // Every entry arrived, oldest first; an entry in flight at a kill may have arrived twice.
  std::map<std::string, int> seen;
  std::vector<std::string> firstArrivals;
  for (const std::string& c : arrivals()) {
    if (seen[c]++ == 0) firstArrivals.push_back(c);
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kEntries; ++i) expected.push_back(code(i));
  EXPECT_EQ(firstArrivals, expected);
  size_t duplicates = 0;
  for (const auto& [c, n] : seen) duplicates += static_cast<size_t>(n - 1);
  EXPECT_LE(duplicates, size_t{kKills});
  EXPECT_FALSE(fs::exists(work_.path() / "logs" / "rejected.jsonl"));

  const std::string log = readFile(work_.path() / "logs" / "main.log");
  EXPECT_NE(log.find("Redelivery.Start"), std::string::npos);
  EXPECT_NE(log.find("成功补发条码 K039"), std::string::npos);
}

// A WMS behind a proxy that answers 404 while it is redeployed, then 401 until the password
// is set again: the journal waits at its head; the service is restarted after each fault
// (which also starts its pause afresh) and delivers everything in order, nothing rejected.
TEST_F(RedeliveryService, SetUpFaultsKeepTheJournalWhole) {
  sim_->enqueue(linesim::WmsAnswer::reply(404, "redeploying"));
  sim_->enqueue(linesim::WmsAnswer::reply(401, "password"));
  const fs::path mainLog = work_.path() / "logs" / "main.log";
  for (const std::string status : {"404", "401"}) {
    SCOPED_TRACE(status);
    ServiceProcess service(SCANBRIDGE_BINARY, work_.path());
    const std::string line = "Redelivery.RedeliverOnce WMS返回 " + status + ", ";
    ASSERT_TRUE(waitUntil([&] { return readFile(mainLog).find(line) != std::string::npos; }, kLimit)) << service.err();
    service.kill();
    EXPECT_FALSE(fs::exists(work_.path() / "logs" / "rejected.jsonl"));
  }
  ServiceProcess service(SCANBRIDGE_BINARY, work_.path());
  ASSERT_TRUE(waitUntil([&] { return fs::exists(journalPath()) && fs::file_size(journalPath()) == 0; }, kLimit))
      << readFile(journalPath());
  service.kill();

  std::vector<std::string> expected{code(0), code(0)};
  for (int i = 0; i < kEntries; ++i) expected.push_back(code(i));
  EXPECT_EQ(arrivals(), expected);
  EXPECT_FALSE(fs::exists(work_.path() / "logs" / "rejected.jsonl"));
  const std::string log = readFile(mainLog);
  EXPECT_NE(log.find("补发暂停30秒: WMS API返回错误: 401 Unauthorized, 响应: password"), std::string::npos) << log;
}

}  // namespace
