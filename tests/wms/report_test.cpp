/*
 * Runs reportToWMS against a simulated WMS and a fake clock and checks what it returns, logs and
 * journals. A test scripts the simulator's answers, builds a client and calls reportToWMS, then
 * compares the result with the requests the simulator counted, the pauses the clock recorded and
 * the lines in the log sink. The early tests let the function find its journal through the
 * configured log directory; the later ones pass a journal and a policy that sets the number of
 * attempts, a callback and a stop signal. The log directory must be set before the client is made.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/stop_signal.h"
#include "wms/report.h"
#include "wms/wms_client_fixture.h"

namespace {

using linesim::WmsAnswer;
using namespace std::chrono_literals;

// reportToWMS with the fake clock: the pauses are recorded, not waited for.
class ReportToWMSTest : public WMSClientTest {
 protected:
  // The fixture leaves dir_ uncreated. Tests that put a file in the way of the log directory
  // create it themselves, and otherwise the journal makes what it needs.
  void SetUp() override {
    WMSClientTest::SetUp();
    // The process id and the test name keep test programs running side by side, and tests within
    // one program, out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() / ("wms_report_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that ended without TearDown may have left a directory with the same process
    // id, and an old journal in it would upset the line counts.
    std::filesystem::remove_all(dir_);
    config_.Log.Directory = (dir_ / "logs").string();
    tz_.set("TZ", "UTC");
    tzset();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    tzset();
  }

  // Returns the messages of one level in the order they were logged, so a test can compare a whole
  // level exactly while ignoring the lines of other levels in between.
  std::vector<std::string> lines(LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& e : sink_->entries()) {
      if (e.level == levelText(level)) out.push_back(e.msg);
    }
    return out;
  }

  std::filesystem::path dir_;
  ScopedEnv tz_;
};

TEST_F(ReportToWMSTest, NineFailuresThenSuccess) {
  // The queued answers are used up one per request. The tenth request finds the queue empty and
  // gets the simulator's default answer, which is a success.
  for (int i = 0; i < 9; ++i) sim_->enqueue(WmsAnswer::reply(503, "busy"));
  auto client = makeClient();
  const ReportResult result = reportToWMS(*client, logger_, clock_, "C1", "");
  EXPECT_EQ(result.outcome, WmsOutcome::Delivered);
  EXPECT_EQ(result.attempts, 10);
  EXPECT_EQ(result.lastError, "");
  // Pauses follow failures, so ten attempts with nine failures spend 9 x 3 s = 27 s on the fake
  // clock.
  EXPECT_EQ(result.spent, 27s) << "the nine pauses";

  EXPECT_EQ(sim_->requestCount(), 10u);
  EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::nanoseconds>(9, 3s));
  const auto errors = lines(LogLevel::Error);
  ASSERT_EQ(errors.size(), 9u);
  for (const auto& e : errors) {
    EXPECT_EQ(e, "reportToWMS 上报条码失败, 3秒后重试: WMS API返回错误: 503 Service Unavailable, 响应: busy");
  }
  const auto messages = sink_->messages();
  EXPECT_EQ(messages.front(), "reportToWMS 尝试上报条码 C1 第 1 次");
  // The last attempt's line is fourth from the end: two further lines are logged between it and
  // the closing success line.
  EXPECT_EQ(messages[messages.size() - 4], "reportToWMS 尝试上报条码 C1 第 10 次");
  EXPECT_EQ(messages.back(), "reportToWMS 成功上报条码 C1");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "logs" / "undelivered.jsonl"));
}

TEST_F(ReportToWMSTest, TenFailuresGiveUpAndJournalTheReport) {
  // HTTP status 200 is not enough for a delivery. A body with success=false counts as a failed
  // attempt and is retried like a 503.
  sim_->setDefault(WmsAnswer::reply(200, R"({"success":false})"));
  auto client = makeClient();
  // The quote in the code shows two treatments: the log prints it as it is, while the journal line
  // must escape it to stay valid JSON.
  const ReportResult result = reportToWMS(*client, logger_, clock_, "C\"7", "http://pics/1.jpg");
  EXPECT_EQ(result.outcome, WmsOutcome::Journaled);
  EXPECT_EQ(result.attempts, 10);
  EXPECT_EQ(result.lastError, R"(WMS API返回业务错误: success=false, 响应: {"success":false})");
  EXPECT_EQ(result.spent, 30s);

  EXPECT_EQ(sim_->requestCount(), 10u);
  // The tenth failure is followed by a pause as well, so there are ten pauses and 30 s in all,
  // against nine and 27 s when the tenth attempt succeeds.
  EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::nanoseconds>(10, 3s));
  const auto errors = lines(LogLevel::Error);
  // Ten lines for the failed attempts and one for giving up.
  ASSERT_EQ(errors.size(), 11u);
  EXPECT_EQ(errors[9],
            R"(reportToWMS 上报条码失败, 3秒后重试: WMS API返回业务错误: success=false, 响应: {"success":false})");
  EXPECT_EQ(errors[10], "reportToWMS 上报条码 C\"7 多次失败，放弃重试");
  const std::string journal = (dir_ / "logs" / "undelivered.jsonl").string();
  EXPECT_EQ(lines(LogLevel::Warning), std::vector<std::string>{"reportToWMS 未送达的条码 C\"7 已记录到 " + journal});

  // The report is journaled after the ten pauses, in local time (UTC here).
  const std::time_t givenUp = std::chrono::system_clock::to_time_t(FakeClock().now() + 30s);
  std::tm tm{};
  gmtime_r(&givenUp, &tm);
  // Built from the same instant the journal should use: a fresh FakeClock starts where the
  // fixture's clock did, and the ten pauses move it on by 30 s.
  const std::string expectedTime = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::ifstream in(journal);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "{\"time\":\"" + expectedTime +
                         R"(","containerCode":"C\"7","locationCode":"A-01","pictureUrl":"http://pics/1.jpg",)"
                         R"("error":"WMS API返回业务错误: success=false, 响应: {\"success\":false}",)"
                         // Without a trigger time from the station, the report's start stands in.
                         R"("trigger":)" + std::to_string(epochMillis(FakeClock().now())) + "}"
                         "\n");

  // A second give-up appends.
  reportToWMS(*client, logger_, clock_, "C8", "");
  std::ifstream again(journal);
  size_t count = 0;
  // The line feed that ends the last entry does not count as a further line, so two entries give
  // exactly 2.
  for (std::string line; std::getline(again, line);) ++count;
  EXPECT_EQ(count, 2u);
}

TEST_F(ReportToWMSTest, AJournalThatCannotBeWrittenIsLoggedNotFatal) {
  std::filesystem::create_directories(dir_);
  // A regular file stands where a parent directory is needed, so creating the log directory fails
  // with "Not a directory" even for a user whom permissions would not stop.
  std::ofstream(dir_ / "file") << "x";
  config_.Log.Directory = (dir_ / "file" / "logs").string();
  sim_->setDefault(WmsAnswer::reply(500, ""));
  auto client = makeClient();
  const ReportResult result = reportToWMS(*client, logger_, clock_, "C9", "");
  EXPECT_EQ(result.outcome, WmsOutcome::Held);
  EXPECT_EQ(result.attempts, 10);
  const auto errors = lines(LogLevel::Error);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(),
            "reportToWMS 记录未送达的条码 C9 失败: create directory " + config_.Log.Directory +
                ": Not a directory, 已暂存内存等待写入 (共 1 条)");
}

// With a redelivery sending the journal, a failed report is journaled after one attempt,
// without a pause, and the redelivery hears of it; a delivered one is not journaled.
TEST_F(ReportToWMSTest, WithARedeliveryOneFailedAttemptJournalsTheReportAtOnce) {
  // One failure is queued, for C1. The later report of C2 gets the default answer and is
  // delivered.
  sim_->enqueue(WmsAnswer::reply(503, "busy"));
  auto client = makeClient();
  int journaled = 0;
  // The first argument says that a redelivery is running. That cuts the policy to one attempt and
  // keeps the callback, which runs once the report is in the journal.
  const ReportPolicy policy = reportPolicy(true, [&] { ++journaled; });
  UndeliveredJournal journal(config_.Log.Directory);
  reportToWMS(*client, logger_, clock_, journal, "C1", "", policy);

  EXPECT_EQ(sim_->requestCount(), 1u);
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_EQ(journaled, 1);
  EXPECT_EQ(lines(LogLevel::Error),
            std::vector<std::string>{
                "reportToWMS 上报条码失败, 已转交补发: WMS API返回错误: 503 Service Unavailable, 响应: busy"});
  EXPECT_EQ(lines(LogLevel::Warning),
            std::vector<std::string>{"reportToWMS 未送达的条码 C1 已记录到 " + journal.path()});

  reportToWMS(*client, logger_, clock_, journal, "C2", "", policy);  // the WMS answers
  EXPECT_EQ(sim_->requestCount(), 2u);
  EXPECT_EQ(journaled, 1);
  // The one entry is C1's: the delivered C2 added nothing to the journal and did not run the
  // callback.
  EXPECT_EQ(journal.backlog().value().entries, 1u);
  EXPECT_EQ(sink_->messages().back(), "reportToWMS 成功上报条码 C2");

  // Without a redelivery running the ten attempts stay.
  EXPECT_EQ(reportPolicy(false, [] {}).attempts, kReportAttempts);
  // The callback passed in is dropped when no redelivery runs, as there is nobody to wake.
  EXPECT_FALSE(reportPolicy(false, [] {}).journaled);
}

// A report the journal cannot take is held in memory, and the redelivery, which sends held
// reports too, hears of it at once.
TEST_F(ReportToWMSTest, WithARedeliveryAHeldReportWakesItToo) {
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  config_.Log.Directory = (dir_ / "file" / "logs").string();
  sim_->enqueue(WmsAnswer::reply(503, "busy"));
  auto client = makeClient();
  int woken = 0;
  UndeliveredJournal journal(config_.Log.Directory);
  const ReportResult result =
      reportToWMS(*client, logger_, clock_, journal, "C1", "", reportPolicy(true, [&] { ++woken; }));
  EXPECT_EQ(result.outcome, WmsOutcome::Held);
  EXPECT_EQ(journal.heldCount(), 1u);
  // The callback runs for a held report as for a journaled one, although nothing reached the disk.
  EXPECT_EQ(woken, 1);
}

// With the service's stop in the policy the pauses are waits on the clock: without a stop
// the ten attempts and their pauses are as ever; a stop during a pause ends the attempts
// at once and journals the report.
TEST_F(ReportToWMSTest, AStopDuringAPauseEndsTheAttemptsAndJournals) {
  struct Case {
    int stopInPause;  // the pause (1..10) the stop comes in; 0: none
    int attempts;
    std::chrono::nanoseconds spent;
  };
  // With a stop in pause 2, attempt 1 fails, the first pause runs its full 3 s, attempt 2 fails
  // and the second pause is cut off before the clock moves: 2 attempts and 3 s.
  for (const Case& c : {Case{0, 10, 30s}, Case{2, 2, 3s}}) {
    SCOPED_TRACE(c.stopInPause);
    sim_->setDefault(WmsAnswer::reply(503, "busy"));
    sim_->clearRequests();
    sink_->clear();
    auto client = makeClient();
    StopSignal stop(clock_);
    const ReportPolicy policy = reportPolicy(false, {}, &stop);
    UndeliveredJournal journal((dir_ / std::to_string(c.stopInPause)).string());
    ReportResult result;
    // The report runs on its own thread because its pauses now block until this thread advances
    // the clock or requests the stop. The result may be read only after the join.
    std::thread report([&] { result = reportToWMS(*client, logger_, clock_, journal, "C1", "", policy); });
    for (int pause = 1; pause <= 10; ++pause) {
      // Wait until the report thread is blocked in its pause before acting, so that the stop or
      // the advance meets the pause it is meant for.
      clock_.awaitBlocked(1);
      if (pause == c.stopInPause) {
        stop.request();
        break;
      }
      clock_.advance(3s);
    }
    report.join();

    EXPECT_EQ(result.outcome, WmsOutcome::Journaled);
    EXPECT_EQ(result.attempts, c.attempts);
    EXPECT_EQ(result.spent, c.spent);
    EXPECT_EQ(sim_->requestCount(), static_cast<size_t>(c.attempts));
    EXPECT_EQ(journal.backlog().value().entries, 1u);
    const auto warnings = lines(LogLevel::Warning);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back(), "reportToWMS 未送达的条码 C1 已记录到 " + journal.path());
    const std::string stopLine = "reportToWMS 服务正在停止, 放弃重试条码 C1 (已尝试 2 次)";
    const std::string giveUp = "reportToWMS 上报条码 C1 多次失败，放弃重试";
    if (c.stopInPause == 0) {
      EXPECT_EQ(lines(LogLevel::Error).back(), giveUp);
      EXPECT_EQ(warnings.size(), 1u);
    } else {
      // The stop is logged as a warning ahead of the journal line, and the error about giving up
      // after many failures must not appear, since the attempts were not used up.
      EXPECT_EQ(warnings, (std::vector<std::string>{stopLine, warnings.back()}));
      for (const std::string& e : lines(LogLevel::Error)) EXPECT_NE(e, giveUp);
    }
  }
}

// A stop that comes while an attempt is under way lets it finish: a report the WMS takes is
// delivered and not journaled as well; one it fails is journaled without a pause.
TEST_F(ReportToWMSTest, AStopDuringAnAttemptLetsItFinishAndMakesNoOther) {
  struct Case {
    WmsAnswer answer;
    WmsOutcome outcome;
    const char* lastLine;
  };
  // One signal serves both cases and is not reset between them. In the second case the stop is
  // already requested when the report begins, and the one attempt is still made.
  StopSignal stop(clock_);
  sim_->onRequest([&stop](const linesim::WmsRequest&) { stop.request(); });
  const std::vector<Case> cases{
      {WmsAnswer::reply(200, R"({"success":true})"), WmsOutcome::Delivered, "reportToWMS 成功上报条码 C1"},
      {WmsAnswer::reply(503, "busy"), WmsOutcome::Journaled, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    sim_->setDefault(c.answer);
    sim_->clearRequests();
    sink_->clear();
    auto client = makeClient();
    // A directory for each outcome keeps the entry journaled in one case out of the count of the
    // other.
    UndeliveredJournal journal((dir_ / std::to_string(static_cast<int>(c.outcome))).string());
    const ReportResult result = reportToWMS(*client, logger_, clock_, journal, "C1", "", reportPolicy(false, {}, &stop));

    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.attempts, 1);
    EXPECT_EQ(result.spent, 0s);
    EXPECT_EQ(sim_->requestCount(), 1u);
    EXPECT_TRUE(clock_.sleeps().empty());
    if (c.outcome == WmsOutcome::Delivered) {
      EXPECT_EQ(sink_->messages().back(), c.lastLine);
      EXPECT_FALSE(std::filesystem::exists(journal.path()));
    } else {
      EXPECT_EQ(lines(LogLevel::Error),
                std::vector<std::string>{
                    "reportToWMS 上报条码失败, 服务正在停止, 不再重试: WMS API返回错误: 503 Service Unavailable, 响应: busy"});
      EXPECT_EQ(lines(LogLevel::Warning),
                (std::vector<std::string>{"reportToWMS 服务正在停止, 放弃重试条码 C1 (已尝试 1 次)",
                                          "reportToWMS 未送达的条码 C1 已记录到 " + journal.path()}));
      EXPECT_EQ(journal.backlog().value().entries, 1u);
    }
  }
}

}  // namespace
