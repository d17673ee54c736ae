// The redelivery of journaled reports against the in-process WMS simulator on loopback,
// with the fake clock: pauses are measured, never waited for.
#include "wms/redelivery.h"
#include "wms/report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/event_log.h"
#include "linesim/wms/wms_sim.h"
#include "support/event_lines.h"
#include "support/fake_clock.h"
#include "support/memory_sink.h"
#include "support/temp_dir.h"
#include "wms/faulty_files.h"

namespace {

namespace fs = std::filesystem;
using linesim::WmsAnswer;
using linesim::WmsSimulator;
using namespace std::chrono_literals;

// Real time, unlike the clock_ the redelivery runs on. It limits how long a test waits for another
// thread, so a missed event ends in a failure instead of a hang.
constexpr auto kWaitBound = 30s;

// A file that can't be opened reads as "", the same as an empty one. A test that must tell the two
// apart has to ask fs::exists.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The containerCode of each request the simulator got, in order.
std::vector<std::string> deliveredCodes(const WmsSimulator& sim) {
  std::vector<std::string> codes;
  for (const auto& request : sim.requests()) {
    // A body that is not JSON, or has no containerCode, throws here and fails the test.
    codes.push_back(nlohmann::json::parse(request.body).at("containerCode").get<std::string>());
  }
  return codes;
}

// Both ends are included and numbers are padded to two digits: codes(1, 3) gives C01, C02, C03.
std::vector<std::string> codes(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(fmt::format("C{:02}", i));
  return out;
}

// Polls in real time for a state another thread reaches, such as a count in stats(). It never
// moves the fake clock, so a condition that needs a pause to pass must have clock_.advance called
// first.
bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  while (!condition()) {
    // The condition is looked at before the deadline, so one that holds late still counts as met.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Two journal objects can work on one directory here: journal_ plays the station and shows the
// tests what is on disk, while journalWithFiles_ is the one most tests hand to the redelivery,
// with faulty files if wanted.
class RedeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy set in the environment could draw the loopback requests away from the simulator. The
    // variables are removed for the whole process and not put back.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) {
      unsetenv(name);
    }
    auto sim = WmsSimulator::start();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with sim_ unset.
    ASSERT_TRUE(sim.has_value()) << sim.error().message;
    sim_ = std::move(*sim);
    config_.WMS.APIURL = sim_->url();
    // Differs from the A-01 that journal() writes by default, so a request body shows whether its
    // location came from the entry or from the setting.
    config_.WMS.LocCode = "NOW-01";
    config_.Log.Directory = dir_ / "logs";
    logger_.setOutput(sink_);
  }

  // Journals a report the way a station does when the WMS is down.
  void journal(std::string_view code, std::string_view loc = "A-01", std::string_view picture = "") {
    // A failing ASSERT leaves this helper, not the test that called it; the test is marked failed
    // but runs on.
    ASSERT_TRUE(journal_.append({clock_.now(), code, loc, picture, "HTTP请求失败: refused"}));
  }
  // Lists the entries still pending, oldest first; those already delivered or rejected are left
  // out. It reads through journal_, so reports held in the memory of journalWithFiles_ don't show
  // up.
  std::vector<std::string> journalLines() {
    std::vector<std::string> lines;
    EXPECT_TRUE(journal_.forEachPending([&lines](const JournalLine& line) {
      lines.push_back(line.text);
      // Returning true asks for the next line.
      return true;
    }));
    return lines;
  }
  // A second call destroys the journal given to the redelivery of the first call, so a test should
  // have one redelivery from here at a time. The files passed in must stay alive for as long as
  // the journal uses them.
  std::unique_ptr<Redelivery> make(JournalFiles& files = JournalFiles::system()) {
    journalWithFiles_ = std::make_unique<UndeliveredJournal>(config_.Log.Directory, files);
    return std::make_unique<Redelivery>(config_, logger_, clock_, *journalWithFiles_);
  }
  // Picks the messages of exactly this level, in the order they were logged.
  std::vector<std::string> lines(std::string_view level) const {
    std::vector<std::string> out;
    for (const auto& e : sink_->entries()) {
      if (e.level == level) out.push_back(e.msg);
    }
    return out;
  }

  // The order of the members matters: logger_ is built from clock_ and journal_ from dir_, so both
  // sources come first. Destruction runs the other way, which keeps the directory until the
  // journals are gone.
  TempDir dir_;
  FakeClock clock_;
  Logger logger_{clock_};
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Config config_;
  std::unique_ptr<WmsSimulator> sim_;
  UndeliveredJournal journal_{dir_ / "logs"};
  std::unique_ptr<UndeliveredJournal> journalWithFiles_;
};

// Runs an outage and the recovery after it with one redelivery: a failed step must lose nothing
// and change no order, and the twelve good steps must then empty the journal.
TEST_F(RedeliveryTest, TwelveReportsJournaledWhileTheWmsWasDownArriveInOrderOnceItIsUp) {
  // The station reports twelve containers while the WMS is down: each is given up on and
  // journaled.
  sim_->setDefault(WmsAnswer::reply(503, "maintenance"));
  // The location in force while the reports are made. It is switched back to NOW-01 before the
  // redelivery, so a body with A-01 can only come from the entry.
  config_.WMS.LocCode = "A-01";
  WMSClient station(config_, logger_);
  for (const std::string& code : codes(1, 12)) reportToWMS(station, logger_, clock_, journal_, code, "");
  ASSERT_EQ(journalLines().size(), 12u);
  // Drops the station's own attempts, so that the requests and messages checked later are the
  // redelivery's.
  sim_->clearRequests();
  sink_->clear();
  config_.WMS.LocCode = "NOW-01";

  // Built after the reports were journaled, so its journal object starts on a directory that
  // already holds a backlog.
  auto redelivery = make();
  // Still down: one attempt, the entry stays, and the next attempt is due in 30 s.
  EXPECT_EQ(redelivery->redeliverOnce(), RedeliveryStep::Failed);
  EXPECT_EQ(lines("warning"), std::vector<std::string>{"Redelivery.RedeliverOnce 补发条码 C01 失败, 30秒后重试: "
                                                       "WMS API返回错误: 503 Service Unavailable, 响应: maintenance"});
  EXPECT_EQ(journalLines().size(), 12u);
  clock_.advance(5min);
  // The age is taken at the time of the call: 11 reports of 30 s are 330 s, and the 300 s just
  // added make 630 s.
  RedeliveryStats stats = redelivery->stats();
  EXPECT_EQ(stats.failedAttempts, 1u);
  EXPECT_EQ(stats.backlogEntries, 12u);
  // The first report was journaled after its 30 s of attempts; eleven more reports of
  // 30 s each and the 5 minutes followed.
  EXPECT_EQ(stats.oldestEntryAge, 11 * 30s + 5min);

  sim_->clearRequests();
  sim_->setDefault(WmsAnswer::reply(200, R"({"success":true})"));
  // One step handles one entry, so twelve steps deliver twelve and the thirteenth finds nothing.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(redelivery->redeliverOnce(), RedeliveryStep::Delivered) << i;
  EXPECT_EQ(redelivery->redeliverOnce(), RedeliveryStep::Empty);

  EXPECT_EQ(deliveredCodes(*sim_), codes(1, 12));
  // Each report keeps the location it was read at, not today's setting.
  EXPECT_EQ(sim_->requests()[0].body, R"({"containerCode":"C01","locationCode":"A-01","pictureUrl":""})");
  EXPECT_EQ(readText(journal_.path()), "");
  // Deliveries alone don't create the file of rejected entries.
  EXPECT_FALSE(fs::exists(journal_.rejectedPath()));
  const auto info = lines("info");
  ASSERT_EQ(info.size(), 12u);
  EXPECT_EQ(info[0],
            R"(Redelivery.RedeliverOnce 成功补发条码 C01 位置=A-01 图片= 请求={"containerCode":"C01","locationCode":)"
            R"("A-01","pictureUrl":""}, 响应={"success":true})");
  stats = redelivery->stats();
  EXPECT_EQ(stats.redelivered, 12u);
  EXPECT_EQ(stats.rejected, 0u);
  EXPECT_EQ(stats.backlogEntries, 0u);
  EXPECT_EQ(stats.oldestEntryAge, 0s);
}

TEST_F(RedeliveryTest, TheThreadWaitsThirtySecondsAfterAFailureAndGoesOnAtOnceAfterASuccess) {
  for (const std::string& code : codes(1, 3)) journal(code);
  std::mutex sentMu;
  std::vector<Clock::MonoTime> sentTimes;  // guarded by sentMu
  // The callback may run on another thread than the test, hence the mutex. It refers to locals of
  // this test while sim_ outlives them, so no request may come in after the body ends.
  sim_->onRequest([&](const linesim::WmsRequest&) {
    std::lock_guard lock(sentMu);
    sentTimes.push_back(clock_.monotonic());
  });
  // Two kinds of failure, a dropped connection and a 502, must lead to the same pause. Once both
  // answers are used up the simulator falls back to its default, which the WMS client takes as a
  // success.
  sim_->enqueue(WmsAnswer::closeWithoutAnswer());
  sim_->enqueue(WmsAnswer::reply(502, "gateway"));
  auto redelivery = make();
  ASSERT_TRUE(redelivery->Start());
  // Each failure leaves the thread waiting on the clock; the pause is let pass once it waits.
  for (int failure = 0; failure < 2; ++failure) {
    // The wait has to come before the advance. If the clock moved before the thread had begun its
    // pause, the pause would count from the later time and nothing would ever end it.
    clock_.awaitBlocked(1);
    clock_.advance(30s);
  }
  // The clock stands still from here on, so the three deliveries can only happen if no pause lies
  // between them.
  ASSERT_TRUE(waitFor([&] { return redelivery->stats().redelivered == 3; }));
  redelivery->stop();

  EXPECT_EQ(deliveredCodes(*sim_), (std::vector<std::string>{"C01", "C01", "C01", "C02", "C03"}));
  // Copied under the lock, so the checks below work without it.
  const std::vector<Clock::MonoTime> sent = [&] {
    std::lock_guard lock(sentMu);
    return sentTimes;
  }();
  // Guards the indexing below: a missing request fails the test here instead of reading past the
  // end.
  ASSERT_GE(sent.size(), 5u);
  // With the first request at t, the five go out at t, t+30 s, t+60 s, t+60 s and t+60 s.
  EXPECT_EQ(sent[1] - sent[0], 30s);
  EXPECT_EQ(sent[2] - sent[1], 30s);
  EXPECT_EQ(sent[3], sent[2]);
  EXPECT_EQ(sent[4], sent[3]);
  EXPECT_EQ(journalLines(), std::vector<std::string>{});
  EXPECT_EQ(sink_->messages().front(), "Redelivery.Start 开始补发未送达的条码: " + journal_.path());
}

// A report journaled while the thread rests on an empty journal goes out at once; one
// journaled during the pause after a failed attempt waits that pause out.
TEST_F(RedeliveryTest, AJournaledReportEndsTheRestOnAnEmptyJournalButNotThePauseAfterAFailure) {
  std::mutex sentMu;
  std::vector<Clock::MonoTime> sentTimes;  // guarded by sentMu
  sim_->onRequest([&](const linesim::WmsRequest&) {
    std::lock_guard lock(sentMu);
    sentTimes.push_back(clock_.monotonic());
  });
  // Meant for the first attempt at C01; later requests get the default answer.
  sim_->enqueue(WmsAnswer::reply(503, "busy"));
  auto redelivery = make();
  const Clock::MonoTime start = clock_.monotonic();
  ASSERT_TRUE(redelivery->Start());
  clock_.awaitBlocked(1);  // resting: nothing journaled
  // Goes through the same journal object the thread reads.
  ASSERT_TRUE(journalWithFiles_->append({clock_.now(), "C01", "A-01", "", "HTTP请求失败: refused"}));
  // Called after the append, so a thread that wakes at once already finds the entry.
  redelivery->wake();
  // No time has passed on the fake clock, so an attempt at this point shows that wake() ended the
  // rest.
  ASSERT_TRUE(waitFor([&] { return redelivery->stats().failedAttempts == 1; }));
  clock_.awaitBlocked(1);  // in the pause after the failure
  ASSERT_TRUE(journalWithFiles_->append({clock_.now(), "C02", "A-01", "", "HTTP请求失败: refused"}));
  redelivery->wake();
  clock_.awaitBlocked(1);  // the pause goes on
  // C02 is in the journal and the thread was woken, yet C01's failed attempt is still the only
  // request.
  EXPECT_EQ(sim_->requestCount(), 1u);
  clock_.advance(30s);
  ASSERT_TRUE(waitFor([&] { return redelivery->stats().redelivered == 2; }));
  redelivery->stop();

  EXPECT_EQ(deliveredCodes(*sim_), (std::vector<std::string>{"C01", "C01", "C02"}));
  std::lock_guard lock(sentMu);
  // C01 fails at the start and goes again 30 s later; C02 follows at that same moment, since a
  // success brings no pause.
  EXPECT_EQ(sentTimes, (std::vector<Clock::MonoTime>{start, start + 30s, start + 30s}));
}

// The fake clock moves only when told to, so a stop() that sat out the pause would not return.
// Coming back with the time unchanged is the point of the test.
TEST_F(RedeliveryTest, StopEndsAPauseWithoutWaitingItOut) {
  journal("C01");
  sim_->setDefault(WmsAnswer::reply(503, "busy"));
  auto redelivery = make();
  ASSERT_TRUE(redelivery->Start());
  clock_.awaitBlocked(1);  // in the pause after the failed attempt
  const Clock::MonoTime paused = clock_.monotonic();
  redelivery->stop();
  EXPECT_EQ(clock_.monotonic(), paused);
  EXPECT_EQ(redelivery->stats().failedAttempts, 1u);
  EXPECT_EQ(deliveredCodes(*sim_), std::vector<std::string>{"C01"});
  // Stopping in a pause leaves the failed entry in the journal for a later run.
  EXPECT_EQ(journalLines().size(), 1u);
}

TEST_F(RedeliveryTest, AThreadThatCannotStartIsAnError) {
  journalWithFiles_ = std::make_unique<UndeliveredJournal>(config_.Log.Directory);
  // The last argument replaces the function that starts the thread. It throws what the std::thread
  // constructor throws when the system has no room for another thread, and Start() must turn that
  // into an error instead of letting it out.
  Redelivery redelivery(config_, logger_, clock_, *journalWithFiles_, {}, [](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category());
  });
  const Status started = redelivery.Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "启动补发线程失败: Resource temporarily unavailable");
  // The message that redelivery has begun must not be logged when no thread runs.
  EXPECT_TRUE(sink_->messages().empty());
}

// Each answer sorted by what the redelivery makes of it: the entry is rejected, the
// redelivery pauses for a set-up fault with the entry left at the head, or it tries again.
TEST_F(RedeliveryTest, EachAnswerRejectsPausesOrRetries) {
  // The name is more than a label. For a Paused case its first three characters are read as the
  // expected status, and the redirect case is found by its full name to queue a second answer.
  // Keep both in mind when renaming or adding a case.
  struct Case {
    std::string name;
    WmsAnswer answer;
    RedeliveryStep step;
  };
  const std::vector<Case> cases = {
      {"400", WmsAnswer::reply(400, "bad container"), RedeliveryStep::Rejected},
      {"409", WmsAnswer::reply(409, "conflict"), RedeliveryStep::Rejected},
      {"413", WmsAnswer::reply(413, "too large"), RedeliveryStep::Rejected},
      {"422 after a redirect", WmsAnswer::redirect(307, "/api/v2"), RedeliveryStep::Rejected},
      {"business error", WmsAnswer::reply(200, R"({"success":false,"msg":"unknown container"})"),
       RedeliveryStep::Rejected},
      {"success missing", WmsAnswer::reply(200, "{}"), RedeliveryStep::Rejected},
      {"401", WmsAnswer::reply(401, "login"), RedeliveryStep::Paused},
      {"403", WmsAnswer::reply(403, "forbidden"), RedeliveryStep::Paused},
      {"404", WmsAnswer::reply(404, "no such endpoint"), RedeliveryStep::Paused},
      {"405", WmsAnswer::reply(405, "GET only"), RedeliveryStep::Paused},
      {"407", WmsAnswer::reply(407, "proxy login"), RedeliveryStep::Paused},
      {"410", WmsAnswer::reply(410, "gone"), RedeliveryStep::Paused},
      {"302 without Location", WmsAnswer::reply(302, "moved"), RedeliveryStep::Paused},
      {"300", WmsAnswer::reply(300, "choose"), RedeliveryStep::Paused},
      {"408 asks to come back", WmsAnswer::reply(408, ""), RedeliveryStep::Failed},
      {"429 asks to come back", WmsAnswer::reply(429, "slow down"), RedeliveryStep::Failed},
      {"415", WmsAnswer::reply(415, "media"), RedeliveryStep::Failed},
      {"500", WmsAnswer::reply(500, "oops"), RedeliveryStep::Failed},
      {"unreadable answer", WmsAnswer::reply(200, "<html>"), RedeliveryStep::Failed},
      {"201 is not 200", WmsAnswer::reply(201, R"({"success":true})"), RedeliveryStep::Failed},
      {"no answer", WmsAnswer::closeWithoutAnswer(), RedeliveryStep::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory. The redelivery of the case before is already gone,
    // as it lives inside the loop.
    fs::remove_all(config_.Log.Directory);
    // X1 meets the answer under test; X2 behind it shows whether the next entry is held up.
    journal("X1", "A-01", "http://pics/x1.jpg");
    journal("X2");
    const std::vector<std::string> before = journalLines();
    sim_->clearRequests();
    sink_->clear();
    sim_->enqueue(c.answer);
    // The 307 is followed, so this case makes two requests, and the entry is judged by the second
    // answer.
    if (c.name == "422 after a redirect") sim_->enqueue(WmsAnswer::reply(422, "unprocessable"));
    // New for each case, so a count of 1 below belongs to this case alone.
    Metrics metrics;
    journalWithFiles_ = std::make_unique<UndeliveredJournal>(config_.Log.Directory);
    auto redelivery = std::make_unique<Redelivery>(config_, logger_, clock_, *journalWithFiles_,
                                                   RedeliveryOptions{.client = {.metrics = &metrics}});

    ASSERT_EQ(redelivery->redeliverOnce(), c.step);
    if (c.step == RedeliveryStep::Rejected) {
      EXPECT_EQ(journalLines(), std::vector<std::string>{before[1]});
      // Parsing the whole file as one JSON value also proves that it holds a single record; a
      // second one would make the parse throw.
      const auto rejected = nlohmann::json::parse(readText(journal_.rejectedPath()));
      // Compared as parsed JSON, so spacing and the order of members don't matter.
      EXPECT_EQ(rejected.at("entry"), nlohmann::json::parse(before[0]));
      const std::string reason = rejected.at("reason").get<std::string>();
      EXPECT_EQ(lines("error"), std::vector<std::string>{"Redelivery.RedeliverOnce WMS拒绝补发的条码 X1, 已移到 " +
                                                         journal_.rejectedPath() + ": " + reason});
      EXPECT_EQ(redelivery->stats().rejected, 1u);
      EXPECT_EQ(metrics.reportsRejected.value(), 1u);
      // A rejection removes the entry from the head, so there is nothing to wait for before the
      // next one.
      EXPECT_EQ(redelivery->pauseAfterStep(), 0s);
      // The next entry is not held up.
      EXPECT_EQ(redelivery->redeliverOnce(), RedeliveryStep::Delivered);
      EXPECT_EQ(journalLines(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(journalLines(), before);
      EXPECT_FALSE(fs::exists(journal_.rejectedPath()));
      // A set-up fault counts as a failed attempt just as a plain failure does.
      EXPECT_EQ(redelivery->stats().failedAttempts, 1u);
      // The first pause is 30 s in both cases; only repeated set-up faults lengthen it.
      EXPECT_EQ(redelivery->pauseAfterStep(), 30s);
      // "404" gives 404 and "302 without Location" gives 302. A Failed case expects 0 even when
      // its name starts with a status, because a 500 or 429 is no set-up fault.
      const long status = c.step == RedeliveryStep::Paused ? std::stol(c.name.substr(0, 3)) : 0;
      EXPECT_EQ(metrics.wmsConfigFaultStatus.value(), status);
      if (c.step == RedeliveryStep::Paused) {
        ASSERT_EQ(lines("error").size(), 1u);
        // Checked up to the status only, since the reason phrase and the body differ from case to
        // case.
        EXPECT_TRUE(lines("error")[0].starts_with(
            fmt::format("Redelivery.RedeliverOnce WMS返回 {}, 请检查WMS地址、凭据或代理配置; 条码 X1 留在队首, "
                        "补发暂停30秒: WMS API返回错误: {} ",
                        status, status)))
            << lines("error")[0];
        EXPECT_EQ(lines("warning"), std::vector<std::string>{});
      }
    }
  }
}

// While the fault lasts the pauses double from 30 s up to 5 minutes, one error line
// each; the entry stays at the head and is delivered first once the WMS takes it.
TEST_F(RedeliveryTest, ASetUpFaultPausesLongerEachTimeAndTheFirstSuccessEndsIt) {
  journal("C01");
  journal("C02");
  std::mutex sentMu;
  std::vector<Clock::MonoTime> sentTimes;  // guarded by sentMu
  sim_->onRequest([&](const linesim::WmsRequest&) {
    std::lock_guard lock(sentMu);
    sentTimes.push_back(clock_.monotonic());
  });
  // The status changes from 404 to 401 halfway. The fourth pause is still 240 s, so a different
  // set-up fault continues the doubling and does not restart it.
  for (int i = 0; i < 6; ++i) sim_->enqueue(WmsAnswer::reply(i < 3 ? 404 : 401, "not here"));
  // An ordinary failure after the faults: it ends their run, so its pause is back at 30 s.
  sim_->enqueue(WmsAnswer::reply(503, "starting"));
  Metrics metrics;
  journalWithFiles_ = std::make_unique<UndeliveredJournal>(config_.Log.Directory);
  Redelivery redelivery(config_, logger_, clock_, *journalWithFiles_, {.client = {.metrics = &metrics}});
  ASSERT_TRUE(redelivery.Start());
  // One pause for each queued answer: 30 s doubles to 60, 120 and 240, the next doubling to 480 is
  // capped at 300, the sixth fault stays there, and the 503 gets 30 s.
  const std::vector<std::chrono::seconds> pauses{30s, 60s, 120s, 240s, 300s, 300s, 30s};
  for (size_t i = 0; i < pauses.size(); ++i) {
    // Once the thread waits on the clock its step is over, so the gauge read below belongs to
    // answer i.
    clock_.awaitBlocked(1);
    if (i == 5) {
      EXPECT_EQ(metrics.wmsConfigFaultStatus.value(), 401);
    }
    if (i == 6) {
      EXPECT_EQ(metrics.wmsConfigFaultStatus.value(), 0);  // a 503 is no set-up fault
    }
    clock_.advance(pauses[i]);
  }
  ASSERT_TRUE(waitFor([&] { return redelivery.stats().redelivered == 2; }));
  redelivery.stop();

  const std::vector<Clock::MonoTime> sent = [&] {
    std::lock_guard lock(sentMu);
    return sentTimes;
  }();
  // Six faults, the 503 and the deliveries of C01 and C02 make nine. The loop below reads up to
  // sent[7], so a shorter list must stop the test here.
  ASSERT_EQ(sent.size(), 9u);
  for (size_t i = 0; i < pauses.size(); ++i) EXPECT_EQ(sent[i + 1] - sent[i], pauses[i]) << i;
  EXPECT_EQ(deliveredCodes(*sim_), (std::vector<std::string>{"C01", "C01", "C01", "C01", "C01", "C01", "C01", "C01",
                                                             "C02"}));
  std::vector<std::string> expected;
  for (size_t i = 0; i < 6; ++i) {
    const int status = i < 3 ? 404 : 401;
    // The line names the pause just chosen: the fourth, at i = 3, says 240秒 with status 401.
    expected.push_back(fmt::format(
        "Redelivery.RedeliverOnce WMS返回 {}, 请检查WMS地址、凭据或代理配置; 条码 C01 留在队首, 补发暂停{}秒: "
        "WMS API返回错误: {} {}, 响应: not here",
        status, pauses[i].count(), status, status == 404 ? "Not Found" : "Unauthorized"));
  }
  // The 503 adds no error line, so six are expected for seven failed attempts.
  EXPECT_EQ(lines("error"), expected);
  EXPECT_FALSE(fs::exists(journal_.rejectedPath()));
  // However long a set-up fault lasts, it is not held against the entry.
  EXPECT_EQ(metrics.reportsRejected.value(), 0u);
  EXPECT_EQ(metrics.wmsConfigFaultStatus.value(), 0);
}

// An entry the WMS keeps answering with 5xx while it takes the station's own reports
// cannot hold up the backlog for ever; without such reports it is only a WMS outage.
TEST_F(RedeliveryTest, AnEntryTheWmsKeepsFailingWhileItTakesNewReportsMovesToRejected) {
  journal("POISON");
  journal("C02");
  sim_->setDefault(WmsAnswer::reply(500, "NullPointerException"));
  Metrics metrics;
  journalWithFiles_ = std::make_unique<UndeliveredJournal>(config_.Log.Directory);
  // The redelivery gets the same metrics the test raises below; that is how it learns that the
  // station's reports are getting through.
  Redelivery redelivery(config_, logger_, clock_, *journalWithFiles_, {.client = {.metrics = &metrics}});
  // A WMS that is down for everyone: the entry stays however often it fails.
  for (int i = 0; i < 25; ++i) ASSERT_EQ(redelivery.redeliverOnce(), RedeliveryStep::Failed) << i;
  // A success resets the run... (other outcomes do too: a 404 below)
  sim_->enqueue(WmsAnswer::reply(404, "redeploying"));
  // The 404 breaks the run of 25 failures with a 5xx. Without it the entry would already be past
  // 20 when the station's reports start to count, and the loop below would not see 19 more
  // failures.
  ASSERT_EQ(redelivery.redeliverOnce(), RedeliveryStep::Paused);
  // ...and from then on the station's reports get through while this entry keeps failing.
  for (int i = 1; i <= 19; ++i) {
    // Raised within the new run, after its fourth failure. These two are the reports the reason
    // later names.
    if (i == 5) metrics.reportsSent.inc(2);  // as reportToWMS counts them
    ASSERT_EQ(redelivery.redeliverOnce(), RedeliveryStep::Failed) << i;
  }
  // Nineteen failures in a row are not enough, even with reports accepted meanwhile.
  EXPECT_FALSE(fs::exists(journal_.rejectedPath()));
  // The twentieth in a row: 19 from the loop and this one. With station reports accepted during
  // the run, both conditions are now met.
  ASSERT_EQ(redelivery.redeliverOnce(), RedeliveryStep::Rejected);

  const auto rejected = nlohmann::json::parse(readText(journal_.rejectedPath()));
  EXPECT_EQ(rejected.at("entry").at("containerCode"), "POISON");
  // Carries the length of the run, the number of station reports accepted during it and the last
  // answer, so the record explains itself without the log.
  const std::string reason =
      "WMS连续20次以5xx拒绝补发此条码, 同期接受了站点的2条上报; 最后一次: WMS API返回错误: 500 Internal Server "
      "Error, 响应: NullPointerException";
  EXPECT_EQ(rejected.at("reason"), reason);
  EXPECT_EQ(lines("error").back(), "Redelivery.RedeliverOnce WMS反复无法处理的条码 POISON, 已移到 " +
                                       journal_.rejectedPath() + ": " + reason);
  EXPECT_EQ(metrics.reportsRejected.value(), 1u);
  sim_->setDefault(WmsAnswer::reply(200, R"({"success":true})"));
  ASSERT_EQ(redelivery.redeliverOnce(), RedeliveryStep::Delivered);
  // With the failing entry out of the way, the one behind it goes out.
  EXPECT_EQ(deliveredCodes(*sim_).back(), "C02");
}

// Pins the full text of the reason; the test of the many answers only checks that the file and the
// log agree with each other.
TEST_F(RedeliveryTest, TheRejectionReasonIsTheWmsAnswer) {
  journal("X1");
  sim_->enqueue(WmsAnswer::reply(400, "bad container"));
  auto redelivery = make();
  ASSERT_EQ(redelivery->redeliverOnce(), RedeliveryStep::Rejected);
  const auto rejected = nlohmann::json::parse(readText(journal_.rejectedPath()));
  EXPECT_EQ(rejected.at("reason"), "WMS API返回错误: 400 Bad Request, 响应: bad container");
  EXPECT_EQ(rejected.at("entry").at("containerCode"), "X1");
}

TEST_F(RedeliveryTest, AnUnreadableLineMovesToRejectedWithoutBeingSent) {
  // The line is written past the journal object, so the directory must be made by hand first.
  fs::create_directories(config_.Log.Directory);
  // Broken off inside a string but ended by a line feed, so it counts as a finished line. Without
  // the feed it would pass for a record still being written and would be left alone.
  std::ofstream(journal_.path()) << "{\"containerCode\":\"X1\",\"locat\n";
  journal("X2");
  auto redelivery = make();
  ASSERT_EQ(redelivery->redeliverOnce(), RedeliveryStep::Rejected);
  // The line is parsed before anything is sent, so the WMS never sees half a record.
  EXPECT_EQ(sim_->requestCount(), 0u);
  const auto rejected = nlohmann::json::parse(readText(journal_.rejectedPath()));
  // Kept as raw text under "line" without its line feed; "entry" is for records that could be
  // parsed.
  EXPECT_EQ(rejected.at("line"), "{\"containerCode\":\"X1\",\"locat");
  const std::string reason = rejected.at("reason").get<std::string>();
  // The text after this prefix comes from the JSON parser, so it is not compared.
  EXPECT_TRUE(reason.starts_with("未送达记录无法解析: not JSON: ")) << reason;
  EXPECT_EQ(lines("error"), std::vector<std::string>{"Redelivery.RedeliverOnce 无法解析的未送达记录已移到 " +
                                                     journal_.rejectedPath() + ": " + reason});
  ASSERT_EQ(redelivery->redeliverOnce(), RedeliveryStep::Delivered);
  EXPECT_EQ(deliveredCodes(*sim_), std::vector<std::string>{"X2"});
}

// A delivered entry whose cursor move fails is not sent again: only the move is retried.
TEST_F(RedeliveryTest, AFailedCursorWriteIsRetriedOnItsOwnAndTheEntryIsNotSentAgain) {
  journal("X1");
  journal("X2");
  journal("X3");
  FaultyFiles files;
  auto redelivery = make(files);
  ASSERT_EQ(redelivery->redeliverOnce(), RedeliveryStep::Delivered);
  // Two failures for two steps: the first hits the step that sends X2, the second the step that
  // only tries the cursor move again.
  files.failNext("fsync", "undelivered.cursor", EIO, 2);
  // The WMS has taken X2; only the note of it failed. Sending the entry again would report the
  // container twice.
  ASSERT_EQ(redelivery->redeliverOnce(), RedeliveryStep::JournalFailed);
  const std::string failure = "Redelivery.RedeliverOnce 更新未送达记录游标失败, 30秒后重试: fsync " +
                              journalWithFiles_->cursorPath() + ": Input/output error";
  EXPECT_EQ(lines("error"), std::vector<std::string>{failure});
  ASSERT_EQ(redelivery->redeliverOnce(), RedeliveryStep::JournalFailed);  // the retry fails too
  EXPECT_EQ(lines("error"), (std::vector<std::string>{failure, failure}));
  // Two steps have run since X1, yet X2 was sent once.
  EXPECT_EQ(deliveredCodes(*sim_), (std::vector<std::string>{"X1", "X2"}));

  // This one step makes the overdue cursor move for X2 and then sends X3, which is why the next
  // step finds the journal empty.
  ASSERT_EQ(redelivery->redeliverOnce(), RedeliveryStep::Delivered);
  ASSERT_EQ(redelivery->redeliverOnce(), RedeliveryStep::Empty);
  EXPECT_EQ(deliveredCodes(*sim_), (std::vector<std::string>{"X1", "X2", "X3"}));
  EXPECT_EQ(journalLines(), std::vector<std::string>{});
  // X2 counts once, although three steps dealt with it.
  EXPECT_EQ(redelivery->stats().redelivered, 3u);
}

TEST_F(RedeliveryTest, ALineOverTheLimitMovesToRejectedCutAndTheNextIsDelivered) {
  fs::create_directories(config_.Log.Directory);
  // Ten bytes over the limit, and written directly to the file.
  std::ofstream(journal_.path()) << std::string(kMaxJournalLine + 10, 'z') << "\n";
  journal("X2");
  auto redelivery = make();
  ASSERT_EQ(redelivery->redeliverOnce(), RedeliveryStep::Rejected);
  const auto rejected = nlohmann::json::parse(readText(journal_.rejectedPath()));
  // The record keeps just the first kMaxJournalLine bytes, while the reason below gives the length
  // of the whole line, ten more.
  EXPECT_EQ(rejected.at("line").get<std::string>().size(), kMaxJournalLine);
  EXPECT_EQ(rejected.at("reason"), fmt::format("未送达记录过长: {} 字节, 上限 {} 字节", kMaxJournalLine + 10,
                                               kMaxJournalLine));
  ASSERT_EQ(redelivery->redeliverOnce(), RedeliveryStep::Delivered);
  EXPECT_EQ(deliveredCodes(*sim_), std::vector<std::string>{"X2"});
}

// Reports the station could not journal, and the WMS did not take from memory either, are
// written by the next step once the disk takes them again.
TEST_F(RedeliveryTest, ReportsHeldInMemoryAreWrittenByTheNextStep) {
  FaultyFiles files;
  auto redelivery = make(files);
  // A count of -1 makes the writes fail until files.clear().
  files.failNext("write", "undelivered.jsonl", ENOSPC, -1);
  // The append reports failure, but the entry is not lost: it stays in the journal object's
  // memory.
  ASSERT_FALSE(journalWithFiles_->append({clock_.now(), "H1", "A-01", "", "HTTP请求失败: refused"}));
  // The WMS must fail as well, or this step would deliver H1 straight from memory and leave
  // nothing to write.
  sim_->enqueue(WmsAnswer::reply(503, "down"));
  ASSERT_EQ(redelivery->redeliverOnce(), RedeliveryStep::Failed);
  EXPECT_EQ(journalWithFiles_->heldCount(), 1u);
  files.clear();
  sim_->clearRequests();
  sink_->clear();
  // A single step writes H1 to the journal and delivers it.
  ASSERT_EQ(redelivery->redeliverOnce(), RedeliveryStep::Delivered);
  EXPECT_EQ(deliveredCodes(*sim_), std::vector<std::string>{"H1"});
  EXPECT_EQ(lines("warning"), std::vector<std::string>{"Redelivery.RedeliverOnce 内存暂存的 1 条未送达记录已写入 " +
                                                       journal_.path()});
}

// The journal's disk is full while the WMS answers: the reports held in memory are counted,
// sent from memory in order (each with its event record), and nothing is left to write
// once the disk frees.
TEST_F(RedeliveryTest, ReportsHeldWhileTheDiskIsFullGoToAWmsThatAnswers) {
  FaultyFiles files;
  files.failNext("write", "undelivered.jsonl", ENOSPC, -1);
  journalWithFiles_ = std::make_unique<UndeliveredJournal>(config_.Log.Directory, files);
  Metrics counted;
  EventLog events(dir_ / "logs", logger_, clock_);
  Redelivery redelivery(config_, logger_, clock_, *journalWithFiles_,
                        RedeliveryOptions{.client = {.metrics = &counted}, .events = &events});
  sim_->setDefault(WmsAnswer::reply(503, "down"));
  WMSClient station(config_, logger_);
  for (const char* code : {"H1", "H2"}) {
    // Held means that neither the WMS nor the disk took the report.
    EXPECT_EQ(reportToWMS(station, logger_, clock_, *journalWithFiles_, code, "", reportPolicy(true)).outcome,
              WmsOutcome::Held);
  }
  // The test sets the gauge itself here; the lower values further down come from the redelivery
  // steps, with no refresh in between.
  ASSERT_TRUE(refreshJournalGauges(*journalWithFiles_, counted));
  EXPECT_EQ(counted.journalHeldEntries.value(), 2);

  sim_->setDefault(WmsAnswer::reply(200, R"({"success":true})"));
  sim_->clearRequests();
  // The writes still fail, so H1 can only have come from memory.
  EXPECT_EQ(redelivery.redeliverOnce(), RedeliveryStep::Delivered);
  // H2 is the one left.
  EXPECT_EQ(counted.journalHeldEntries.value(), 1);
  EXPECT_EQ(redelivery.redeliverOnce(), RedeliveryStep::Delivered);
  EXPECT_EQ(redelivery.redeliverOnce(), RedeliveryStep::Empty);
  EXPECT_EQ(deliveredCodes(*sim_), (std::vector<std::string>{"H1", "H2"}));
  EXPECT_EQ(journalWithFiles_->heldCount(), 0u);
  EXPECT_EQ(counted.journalHeldEntries.value(), 0);
  EXPECT_EQ(counted.reportsRedelivered.value(), 2u);
  // A report that never reached the journal file gets its event record all the same.
  const auto records = readEventDirectory(fs::path(dir_ / "logs") / "events");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].barcode, "H1");
  EXPECT_EQ(records[0].wms, WmsOutcome::Redelivered);
  EXPECT_EQ(records[1].barcode, "H2");

  files.clear();
  // The disk takes writes again, but both reports are delivered. Writing them now would send them
  // a second time.
  EXPECT_EQ(redelivery.redeliverOnce(), RedeliveryStep::Empty);
  EXPECT_TRUE(journalLines().empty());
}

TEST_F(RedeliveryTest, ARejectionThatCannotBeRecordedLeavesTheEntryInTheJournal) {
  journal("X1");
  FaultyFiles files;
  auto redelivery = make(files);
  // Fails once, at the point where the rejection record is to be made durable.
  files.failNext("fsync", "rejected.jsonl", EIO, 1);
  sim_->setDefault(WmsAnswer::reply(400, "no"));
  // The rejection has to be on disk before the entry leaves the journal. In the other order, a
  // failure here would lose the report from both files.
  ASSERT_EQ(redelivery->redeliverOnce(), RedeliveryStep::JournalFailed);
  EXPECT_EQ(journalLines().size(), 1u);
  EXPECT_EQ(lines("error"), std::vector<std::string>{"Redelivery.RedeliverOnce 记录被拒绝的条码 X1 失败, 30秒后重试: "
                                                     "fsync " +
                                                     journal_.rejectedPath() + ": Input/output error"});
  // A rejection counts once it is recorded, not when the WMS answers.
  EXPECT_EQ(redelivery->stats().rejected, 0u);
}

// The station's report is not held up by a redelivery attempt in progress: while the
// WMS sits on the redelivered report, the station's own report is sent and journaled.
TEST_F(RedeliveryTest, AStationReportDoesNotWaitForAnAttemptInProgress) {
  journal("OLD");
  // Held back for 60 s, well within the client's timeout of 120 s set below, so the attempt is
  // neither answered nor given up while the station reports.
  sim_->enqueue(WmsAnswer::reply(200, R"({"success":true})").delayed(60s));
  sim_->setDefault(WmsAnswer::reply(503, "busy"));
  config_.Log.Directory = dir_ / "logs";
  journalWithFiles_ = std::make_unique<UndeliveredJournal>(config_.Log.Directory);
  Redelivery redelivery(config_, logger_, clock_, *journalWithFiles_, {.client = {.timeout = 120s}});
  ASSERT_TRUE(redelivery.Start());
  // The redelivery's request has to arrive first. Otherwise the station would get the delayed
  // answer meant for OLD, and the redelivery the 503.
  ASSERT_TRUE(sim_->waitForRequests(1, kWaitBound));

  // The station's attempts take up time on the clock they are given. One of its own keeps them
  // from moving the redelivery's time.
  FakeClock stationClock;
  WMSClient station(config_, logger_);
  reportToWMS(station, logger_, stationClock, journal_, "NEW", "");
  EXPECT_EQ(deliveredCodes(*sim_).back(), "NEW");
  // OLD is still pending, as its answer has not come, and NEW has been added behind it.
  EXPECT_EQ(journalLines().size(), 2u);
  EXPECT_EQ(redelivery.stats().redelivered, 0u);  // still waiting for its answer
  sim_->stop();                                   // cuts the held answer short
  redelivery.stop();
}

// A journaled report delivered or rejected later becomes an event record of the same
// container: its trigger from the line's "trigger" (a line of an older version: its
// "time"), the photo when the URL is one of ours, the latency from the trigger to now.
TEST_F(RedeliveryTest, DeliveredAndRejectedEntriesBecomeEventRecords) {
  // Becomes the station name in the event records.
  config_.Protocol = "scanner";
  // A picture URL under this prefix counts as ours, and the rest of it becomes the photo path in
  // the record.
  config_.Camera.PictureUrlPrefix = "http://pics";
  const Clock::WallTime journaledAt = clock_.now();
  // Written by an older version: no trigger member.
  ASSERT_TRUE(journal_.append({journaledAt, "OLD-1", "A-01", "http://elsewhere/x.jpg", "refused"}));
  // The trigger lies 2.5 s before the journaling, so a latency counted from the wrong moment would
  // show.
  const int64_t trigger = epochMillis(journaledAt) - 2500;
  ASSERT_TRUE(journal_.append({journaledAt, "NEW-2", "A-02", "http://pics/20261217/20261217-084714.jpg", "refused",
                               trigger}));
  ASSERT_TRUE(journal_.append({journaledAt, "BAD-3", "A-03", "", "refused", trigger}));
  EXPECT_NE(journalLines()[1].find(fmt::format(R"("trigger":{})", trigger)), std::string::npos) << journalLines()[1];

  EventLog events(dir_ / "logs", logger_, clock_);
  Redelivery redelivery(config_, logger_, clock_, journal_, RedeliveryOptions{.events = &events});
  // Lets a minute pass between journaling and redelivery; it is part of each latency below.
  clock_.advance(60s);
  sim_->enqueue(WmsAnswer::reply(503, "busy"));  // the first attempt fails, the second delivers
  EXPECT_EQ(redelivery.redeliverOnce(), RedeliveryStep::Failed);
  EXPECT_EQ(redelivery.redeliverOnce(), RedeliveryStep::Delivered);
  EXPECT_EQ(redelivery.redeliverOnce(), RedeliveryStep::Delivered);
  // Queued after OLD-1 and NEW-2 are delivered, so it is BAD-3 that gets it.
  sim_->enqueue(WmsAnswer::reply(422, "unknown container"));
  EXPECT_EQ(redelivery.redeliverOnce(), RedeliveryStep::Rejected);
  EXPECT_EQ(redelivery.redeliverOnce(), RedeliveryStep::Empty);

  const auto records = readEventDirectory(fs::path(dir_ / "logs") / "events");
  // Four requests but three records: a failed attempt writes none, since the report is not settled
  // yet.
  ASSERT_EQ(records.size(), 3u);
  // The journal keeps its "time" to the second: the old line's trigger is that second.
  const int64_t journaledSecond = epochMillis(journaledAt) / 1000 * 1000;
  EXPECT_EQ(records[0].barcode, "OLD-1");
  EXPECT_EQ(records[0].triggerMs, journaledSecond);
  EXPECT_EQ(records[0].wms, WmsOutcome::Redelivered);
  // The 503 and the success after it. The count belongs to the entry, as NEW-2 below starts again
  // at 1.
  EXPECT_EQ(records[0].attempts, 2);
  EXPECT_EQ(records[0].photo, "") << "not one of our pictures";
  EXPECT_EQ(records[0].shot, ShotOutcome::Off);
  // Counted from the start of that second, so it may be up to 999 ms more than the 60 s that
  // passed.
  EXPECT_DOUBLE_EQ(records[0].latencyMs, static_cast<double>(epochMillis(clock_.now()) - journaledSecond));

  EXPECT_EQ(records[1].barcode, "NEW-2");
  EXPECT_EQ(records[1].locCode, "A-02");
  EXPECT_EQ(records[1].station, "scanner");
  EXPECT_EQ(records[1].triggerMs, trigger);
  EXPECT_EQ(records[1].wms, WmsOutcome::Redelivered);
  EXPECT_EQ(records[1].attempts, 1);
  // The prefix and the slash after it are taken off the URL.
  EXPECT_EQ(records[1].photo, "20261217/20261217-084714.jpg");
  EXPECT_EQ(records[1].shot, ShotOutcome::Taken);
  // The trigger came 2500 ms before the journaling and 60000 ms have passed since, which makes
  // 62500 ms.
  EXPECT_DOUBLE_EQ(records[1].latencyMs, 62500.0);
  EXPECT_EQ(records[1].detail, "");

  EXPECT_EQ(records[2].barcode, "BAD-3");
  EXPECT_EQ(records[2].wms, WmsOutcome::Rejected);
  // The detail of a rejected report is the answer of the WMS. The reason phrase between the status
  // and the body is left unchecked.
  EXPECT_TRUE(records[2].detail.starts_with("WMS API返回错误: 422 ")) << records[2].detail;
  EXPECT_TRUE(records[2].detail.ends_with(", 响应: unknown container")) << records[2].detail;
}

}  // namespace
