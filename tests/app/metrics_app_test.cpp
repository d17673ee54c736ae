// The real service binary's metrics listener right after a start, and its journal gauges
// while `scanbridgectl journal retry-rejected` changes the journal under it; the series
// the alert rules query are all exported.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/service_process.h"
#include "http/http_test_client.h"
#include "metrics/exposition_parser.h"
#include "wms/undelivered_journal.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 60s;  // generous: the sanitizer build is slow
// 2026-12-17 08:15:02 UTC.
const Clock::WallTime kTime = std::chrono::system_clock::from_time_t(1797495302);

// One journal line, ending with its line feed.
std::string line(std::string_view code) { return undeliveredLine({kTime, code, "L-1", "", "HTTP请求失败: refused"}); }
// The entry of a journal line, as rejected.jsonl keeps it.
std::string entry(std::string_view code) {
  std::string text = line(code);
  text.pop_back();
  return text;
}

// The scanbridge_ series names the alert rules query.
std::set<std::string> namesInAlertRules() {
  std::ifstream in(SCANBRIDGE_SOURCE_DIR "/docs/alert-rules.yml", std::ios::binary);
  const std::string rules(std::istreambuf_iterator<char>(in), {});
  std::set<std::string> names;
  const std::regex name("scanbridge_[a-z0-9_]+");
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), name); it != std::sregex_iterator(); ++it) {
    names.insert(it->str());
  }
  return names;
}

TEST(MetricsService, AfterAStartNoLinkIsDownAndTheJournalGaugesFollowTheFiles) {
  TempDir work;
  const uint16_t metricsPort = freePort();
  const uint16_t picturesPort = freePort();
  // A PLC that never answers (port 1 refuses) and no report to send: the WMS and the
  // camera (in use through the picture service) stay unused. No redelivery: only the
  // command below changes the journal.
  writeFile(work.path() / "config.json",
            fmt::format(R"({{"protocol":"s7","s7":{{"host":"127.0.0.1","port":1}},)"
                        R"("wms":{{"api_url":"http://127.0.0.1:1/wms","loc_code":"L-9"}},)"
                        R"("http_server":{{"enabled":true,"port":{},"data_dir":"./pictures"}},)"
                        R"("metrics":{{"enabled":true,"host":"127.0.0.1","port":{}}},)"
                        R"("log":{{"directory":"./logs"}}}})",
                        picturesPort, metricsPort));
  const fs::path logs = work.path() / "logs";
  fs::create_directories(logs);
  writeFile(logs / "undelivered.jsonl", line("K1") + line("K2") + line("K3"));
  UndeliveredJournal journal(logs.string());
  ASSERT_TRUE(journal.reject(entry("R1"), "WMS API返回错误: 400 Bad Request, 响应: no", kTime));
  ASSERT_TRUE(journal.reject(entry("R2"), "WMS API返回错误: 400 Bad Request, 响应: no", kTime));

  ServiceProcess service(SCANBRIDGE_BINARY, work.path());
  const std::string base = fmt::format("http://127.0.0.1:{}", metricsPort);
  ASSERT_TRUE(waitUntil([&] { return httpRequest(base + "/metrics").status == 200; }, kLimit)) << service.err();
  const auto scrape = [&] {
    const HttpReply reply = httpRequest(base + "/metrics");
    EXPECT_EQ(reply.status, 200);
    Parsed parsed = parseExposition(reply.body);
    EXPECT_TRUE(parsed.ok) << parsed.output << "\n" << reply.body;
    return parsed;
  };

  const Parsed started = scrape();
  EXPECT_FALSE(started.samples.contains("scanbridge_link_up{link=\"wms\"}"));
  EXPECT_FALSE(started.samples.contains("scanbridge_link_up{link=\"camera\"}"));
  const nlohmann::json health = nlohmann::json::parse(httpRequest(base + "/healthz").body);
  EXPECT_EQ(health["links"]["wms"], nullptr);
  EXPECT_EQ(health["links"]["camera"], nullptr);
  EXPECT_EQ(started.samples.at("scanbridge_journal_backlog_entries{}"), 3);
  EXPECT_EQ(started.samples.at("scanbridge_journal_backlog_bytes{}"),
            static_cast<double>(fs::file_size(logs / "undelivered.jsonl")));
  EXPECT_EQ(started.samples.at("scanbridge_journal_rejected_entries{}"), 2);
  EXPECT_GT(started.samples.at("scanbridge_journal_oldest_entry_age_seconds{}"), 0);
  for (const std::string& name : namesInAlertRules()) {
    EXPECT_TRUE(started.names.contains(name)) << name << " is queried by an alert rule but not exported";
  }

  ServiceProcess ctl(SCANBRIDGECTL_BINARY, work.path(), {"journal", "retry-rejected"});
  const auto end = ctl.waitExit(kLimit);
  ASSERT_TRUE(end && end->exited && end->status == 0) << ctl.err();

  // The very next scrape shows the journal as the command left it.
  const Parsed after = scrape();
  EXPECT_EQ(after.samples.at("scanbridge_journal_backlog_entries{}"), 5);
  EXPECT_EQ(after.samples.at("scanbridge_journal_backlog_bytes{}"),
            static_cast<double>(fs::file_size(logs / "undelivered.jsonl")));
  EXPECT_EQ(after.samples.at("scanbridge_journal_rejected_entries{}"), 0);
  const nlohmann::json backlog = nlohmann::json::parse(httpRequest(base + "/healthz").body).at("backlog");
  EXPECT_EQ(backlog["entries"], 5);
  EXPECT_EQ(backlog["rejected"], 0);
}

}  // namespace
