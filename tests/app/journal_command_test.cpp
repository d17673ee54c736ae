// `scanbridgectl journal` against the real binaries: status, list and retry-rejected on a
// journal and rejected.jsonl left by the service, and a retry while the service runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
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

constexpr auto kLimit = 60s;  // generous: the sanitizer build is slow
// 2026-12-17 08:15:02 UTC.
const Clock::WallTime kTime = std::chrono::system_clock::from_time_t(1797495302);

// The status stays -1 when the command did not exit normally, so it matches none of the expected
// 0, 1 or 2.
struct CtlRun {
  int status = -1;
  std::string out, err;
};

// Runs scanbridgectl to its end in workDir. A time-out or an abnormal end is recorded as a
// non-fatal failure and gives a default CtlRun, so the caller's own checks still run.
CtlRun runCtl(const fs::path& workDir, const std::vector<std::string>& args) {
  ServiceProcess ctl(SCANBRIDGECTL_BINARY, workDir, args);
  const auto end = ctl.waitExit(kLimit);
  if (!end || !end->exited) {
    ADD_FAILURE() << "scanbridgectl did not finish";
    return {};
  }
  return CtlRun{end->status, ctl.out(), ctl.err()};
}

// One journal line with its final newline, so lines can be joined into a file. It carries location
// L-1 while the config says L-9, so a listing that matches it shows the entry's own location.
std::string line(std::string_view code, Clock::WallTime time = kTime) {
  return undeliveredLine({time, code, "L-1", "", "HTTP请求失败: refused"});
}

class JournalCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The times expected in the output and the one given to --since are wall-clock times that hold
    // only in UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    // libcurl takes a proxy from such variables, and a proxy would come between the service and
    // the local simulator.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) unsetenv(name);
    fs::create_directories(logs());
  }
  void writeConfig(const std::string& wmsUrl, bool redeliver) {
    writeFile(work_.path() / "config.json",
              fmt::format(R"({{"protocol":"s7","s7":{{"host":"127.0.0.1","port":1}},)"
                          R"("wms":{{"api_url":"{}","loc_code":"L-9","redeliver":{}}},"log":{{"directory":"./logs"}}}})",
                          wmsUrl, redeliver ? "true" : "false"));
  }
  fs::path logs() const { return work_.path() / "logs"; }

  TempDir work_;
};

// Each step works on the files the step before left behind, so the order of the commands matters.
TEST_F(JournalCommand, StatusListAndRetryRejectedReadWhatTheServiceLeft) {
  writeConfig("http://127.0.0.1:1/", false);
  UndeliveredJournal journal(logs().string());
  // C2 is a minute younger than C1 and C3. Once the cursor has passed C1, the status shows C2's
  // 08:16:02 as oldest although C3 carries 08:15:02: "oldest" is the first pending entry, not the
  // smallest time.
  writeFile(journal.path(), line("C1") + line("C2", kTime + 60s) + line("C3"));
  // C1 was delivered: the cursor stands after it.
  ASSERT_TRUE(journal.advance(**journal.head()));
  // reject gets the line without its newline, hence the substr. The last argument is the time of
  // the rejection, which --since compares below; the entry's own time is kTime for R1, R2 and R3
  // alike.
  ASSERT_TRUE(journal.reject(line("R1").substr(0, line("R1").size() - 1), "WMS API返回错误: 400 Bad Request, 响应: no",
                             kTime));
  ASSERT_TRUE(journal.reject("not json", "未送达记录无法解析: …", kTime + 1h));
  ASSERT_TRUE(journal.reject(line("R2").substr(0, line("R2").size() - 1), "WMS API返回错误: 404 Not Found, 响应: ",
                             kTime + 2h));
  ASSERT_TRUE(journal.reject(line("R3").substr(0, line("R3").size() - 1), "WMS API返回错误: 400 Bad Request, 响应: x",
                             kTime + 3h));

  const CtlRun status = runCtl(work_.path(), {"journal", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  // C2 and C3 encode to the same length, so twice C2's size is the byte count of the pending part;
  // C1, before the cursor, is not in it.
  EXPECT_EQ(status.out, fmt::format("journal: logs/undelivered.jsonl\n"
                                    "pending: 2 entries, {} bytes\n"
                                    "oldest: 2026-12-17 08:16:02\n"
                                    "held in memory: unknown (metrics.enabled is false)\n"
                                    "rejected: 4 entries in logs/rejected.jsonl\n"
                                    "newest rejection: WMS API返回错误: 400 Bad Request, 响应: x\n",
                                    2 * line("C2").size()));

  const CtlRun list = runCtl(work_.path(), {"journal", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, line("C2", kTime + 60s) + line("C3"));

  // The 400s rejected from 09:00 on: R3 only.
  const CtlRun retry =
      runCtl("/", {"journal", "retry-rejected", (work_.path() / "config.json").string(), "--reason", "400 Bad",
                   "--since", "2026-12-17 09:00:00"});
  // R1 has the reason but was rejected at 08:15:02, too early; the raw line (09:15:02) and R2
  // (10:15:02) are late enough but have other reasons; R3 (11:15:02) passes both filters.
  EXPECT_EQ(retry.status, 0) << retry.err;
  // The command ran in "/", so the absolute paths show that "./logs" is taken relative to the
  // config file, not to the working directory.
  EXPECT_EQ(retry.out, fmt::format("moved 1 entries from {0}/rejected.jsonl back to {0}/undelivered.jsonl\n",
                                   logs().string()));
  EXPECT_EQ(runCtl(work_.path(), {"journal", "list"}).out, line("C2", kTime + 60s) + line("C3") + line("R3"));
  const std::string rejected = readFile(journal.rejectedPath());
  EXPECT_NE(rejected.find("R1"), std::string::npos);
  EXPECT_NE(rejected.find("R2"), std::string::npos);
  EXPECT_EQ(rejected.find("R3"), std::string::npos);
  EXPECT_NE(rejected.find("not json"), std::string::npos);

  // Without a filter every entry goes back; the raw line stays for a person to look at.
  EXPECT_EQ(runCtl(work_.path(), {"journal", "retry-rejected"}).out,
            "moved 2 entries from logs/rejected.jsonl back to logs/undelivered.jsonl\n");
  // Entries that go back are appended in the order they had in rejected.jsonl, behind R3 from the
  // earlier retry.
  EXPECT_EQ(runCtl(work_.path(), {"journal", "list"}).out,
            line("C2", kTime + 60s) + line("C3") + line("R3") + line("R1") + line("R2"));
  EXPECT_NE(runCtl(work_.path(), {"journal", "status"}).out.find("rejected: 1 entries"), std::string::npos);
}

TEST_F(JournalCommand, UsageAndFailuresHaveTheirOwnExitStatus) {
  writeConfig("http://127.0.0.1:1/", false);
  // In turn: no subcommand, an unknown one, one path too many, a time that cannot be parsed, and a
  // filter that status does not take.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"journal"}, {"journal", "bogus"}, {"journal", "list", "a.json", "b.json"},
           {"journal", "retry-rejected", "--since", "yesterday"}, {"journal", "status", "--reason", "x"}}) {
    const CtlRun run = runCtl(work_.path(), args);
    EXPECT_EQ(run.status, 2) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_NE(run.err.find("usage:"), std::string::npos);
  }
  // The command line is well formed here and the failure comes while running, so the status is 1,
  // not the 2 of a usage error.
  const CtlRun missing = runCtl(work_.path(), {"journal", "status", "none.json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("加载配置文件失败: ")) << missing.err;
  // Nothing journaled yet: an empty backlog, and nothing created.
  const CtlRun empty = runCtl(work_.path(), {"journal", "status"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_NE(empty.out.find("pending: 0 entries, 0 bytes\noldest: -\n"), std::string::npos) << empty.out;
  EXPECT_TRUE(fs::is_empty(logs()));
}

// Entries the WMS refused go back while the service drains its backlog, and it delivers
// them after the rest, without a restart.
TEST_F(JournalCommand, RetryRejectedWhileTheServiceRunsIsPickedUp) {
  auto sim = linesim::WmsSimulator::start();
  ASSERT_TRUE(sim.has_value()) << sim.error().message;
  // Guards arrivals, which the simulator's callback fills while the test counts.
  std::mutex mu;
  std::vector<std::string> arrivals;
  (*sim)->onRequest([&](const linesim::WmsRequest& request) {
    std::lock_guard lock(mu);
    arrivals.push_back(nlohmann::json::parse(request.body).at("containerCode").get<std::string>());
  });
  (*sim)->enqueue(linesim::WmsAnswer::reply(400, "unknown container"));
  (*sim)->enqueue(linesim::WmsAnswer::reply(400, "unknown container"));
  (*sim)->setDefault(linesim::WmsAnswer::reply(200, R"({"success":true})").delayed(20ms));
  writeConfig((*sim)->url(), true);
  // R1 and R2 stand first so that they meet the two queued 400 answers; the K entries then get the
  // default success.
  std::string journal = line("R1") + line("R2");
  // Sent one after another, 150 reports at 20 ms each take at least 3 s, which leaves time to run
  // the retry while the backlog is still draining.
  constexpr int kBacklog = 150;
  for (int i = 0; i < kBacklog; ++i) journal += line(fmt::format("K{:03}", i));
  writeFile(logs() / "undelivered.jsonl", journal);

  ServiceProcess service(SCANBRIDGE_BINARY, work_.path());
  const fs::path rejected = logs() / "rejected.jsonl";
  // R2 is the second to be refused, so once it shows up both entries are in the file and the retry
  // can move 2.
  ASSERT_TRUE(waitUntil(
      [&] { return fs::exists(rejected) && readFile(rejected).find("R2") != std::string::npos; }, kLimit))
      << service.err();
  const CtlRun retry = runCtl(work_.path(), {"journal", "retry-rejected", "--reason", "400"});
  ASSERT_EQ(retry.status, 0) << retry.err;
  EXPECT_EQ(retry.out, "moved 2 entries from logs/rejected.jsonl back to logs/undelivered.jsonl\n");

  const auto count = [&](const std::string& code) {
    std::lock_guard lock(mu);
    return std::count(arrivals.begin(), arrivals.end(), code);
  };
  // Two arrivals each: the refused first try and the one after the retry.
  ASSERT_TRUE(waitUntil([&] { return count("R1") == 2 && count("R2") == 2; }, kLimit)) << service.err();
  service.kill();
  // Taken only after the last call of count, which locks the same non-recursive mutex itself.
  std::lock_guard lock(mu);
  // 150 K entries plus two arrivals each for R1 and R2 make 154; a single lost or repeated report
  // would change the total.
  EXPECT_EQ(arrivals.size(), static_cast<size_t>(kBacklog + 4));
  EXPECT_EQ(readFile(rejected), "");
}

}  // namespace
