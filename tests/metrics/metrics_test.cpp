// The metrics listener against the in-process simulators: a scripted scanner-station
// run whose scrape is read by prometheus_client's text parser (a malformed line fails
// the test), and the health check's verdict as the fake clock moves.
#include "metrics/metrics_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera/camera_client.h"
#include "core/version.h"
#include "http/http_test_client.h"
#include "linesim/modbus/modbus_simulator.h"
#include "linesim/scanner/scanner_simulator.h"
#include "linesim/wms/wms_sim.h"
#include "metrics/exposition_parser.h"
#include "modbus/modbus_test_support.h"
#include "scanner/scanner_test_support.h"
#include "station/modbus_station.h"
#include "station/pass_bound.h"
#include "station/scanner_station.h"
#include "support/fake_clock.h"
#include "support/memory_sink.h"
#include "support/temp_dir.h"
#include "wms/faulty_files.h"
#include "wms/report.h"
#include "wms/wms_client.h"

namespace {

using linesim::ModbusSimulator;
using linesim::ScannerFault;
using linesim::ScannerSimulator;
using linesim::WmsAnswer;
using linesim::WmsSimulator;
using namespace std::chrono_literals;

TEST(ExpositionParser, RejectsMalformedText) {
  const std::vector<std::string> cases = {
      "# HELP a_total x\n# TYPE a_total counter\na_total{link=\"plc\" 1\n",  // unclosed labels
      "# HELP a x\n# TYPE a gauge\na one\n",                                 // value is not a number
      "# HELP a x\n# TYPE a gauge\na{link=plc} 1\n",                         // unquoted label value
      "a 1\n",                                                               // no HELP or TYPE
  };
  for (const std::string& text : cases) EXPECT_FALSE(parseExposition(text).ok) << text;
  const Parsed fine = parseExposition("# HELP a_total x\n# TYPE a_total counter\na_total{link=\"plc\"} 2\n");
  ASSERT_TRUE(fine.ok) << fine.output;
  EXPECT_EQ(fine.samples.at("a_total{link=\"plc\"}"), 2);
}

class MetricsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto modbus = ModbusSimulator::start();
    ASSERT_TRUE(modbus) << modbus.error().message;
    device = std::move(*modbus);
    auto scanner = ScannerSimulator::start({});
    ASSERT_TRUE(scanner) << scanner.error().message;
    scannerSim = std::move(*scanner);
    auto wms = WmsSimulator::start();
    ASSERT_TRUE(wms) << wms.error().message;
    wmsSim = std::move(*wms);

    config = scannertest::scannerConfig(device->port(), scannerSim->port());
    config.Scanner.BarcodeRegex = "^BOX-";
    config.Scanner.EnableCamera = true;
    config.Camera.CameraHost = "127.0.0.1";
    config.Camera.CameraPort = 1;  // nothing listens: every shot fails to connect
    config.WMS.APIURL = wmsSim->url();
    config.Log.Directory = logDir.path().string();
    config.Metrics.Host = "127.0.0.1";
    config.Metrics.Port = 0;
    logger.setOutput(sink);
  }

  metrics::Sources sources(std::chrono::nanoseconds stallLimit) {
    return metrics::Sources{.metrics = counted,
                            .logger = logger,
                            .clock = clock,
                            .version = std::string(buildVersion()),
                            .protocol = config.Protocol,
                            .linksInUse = metrics::linksInUse(config),
                            .stallLimit = stallLimit,
                            .started = clock.monotonic(),
                            .refresh = {}};
  }

  HttpReply get(const metrics::MetricsServer& server, const std::string& path) {
    return httpRequest("http://127.0.0.1:" + std::to_string(server.port()) + path);
  }

  std::unique_ptr<ModbusSimulator> device;
  std::unique_ptr<ScannerSimulator> scannerSim;
  std::unique_ptr<WmsSimulator> wmsSim;
  TempDir logDir;
  Config config;
  FakeClock clock;
  Logger logger{clock};
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Metrics counted;
};

std::unique_ptr<CameraClient> cameraWith(const Config& config, Logger& logger, Clock& clock, Metrics& counted) {
  CameraOptions options;
  options.metrics = &counted;
  return std::make_unique<CameraClient>(config, logger, clock, std::move(options));
}

TEST_F(MetricsRun, ScrapeAfterAScriptedScannerRunCountsEveryStep) {
  WMSClientOptions wmsOptions;
  wmsOptions.metrics = &counted;
  WMSClient wms(config, logger, wmsOptions);
  auto camera = cameraWith(config, logger, clock, counted);
  std::vector<std::string> reports;
  StationContext context{config,
                         logger,
                         clock,
                         [&](std::string_view barcode, std::string_view url, Clock::WallTime) {
                           reports.emplace_back(barcode);
                           return reportToWMS(wms, logger, clock, barcode, url);
                         },
                         counted,
                         camera.get()};
  auto made = ScannerConnector::create(context, scannertest::shortReads());
  ASSERT_TRUE(made) << made.error().message;
  ScannerConnector& station = **made;

  // Container 1: a reply the pattern refuses, then a good one; the WMS fails once.
  scannerSim->setReplies({"bad$", "BOX-1$", "BOX-2$", "BOX-3$"});
  wmsSim->enqueue(WmsAnswer::reply(500, "busy"));
  device->setCoil(0, true);
  station.pollOnce();
  device->setCoil(0, false);
  station.pollOnce();
  // Container 2: the scanner stays silent once, is reconnected and then reads.
  scannerSim->setFault(ScannerFault::silence(), 1);
  device->setCoil(0, true);
  station.pollOnce();
  device->setCoil(0, false);
  station.pollOnce();
  // Container 3: the WMS fails all ten attempts; the report goes to the journal.
  for (int i = 0; i < 10; ++i) wmsSim->enqueue(WmsAnswer::reply(503, "down"));
  device->setCoil(0, true);
  station.pollOnce();
  const Clock::WallTime lastEdgeNotAfter = clock.now();
  ASSERT_EQ(reports, (std::vector<std::string>{"BOX-1", "BOX-2", "BOX-3"}));

  auto server = metrics::startMetricsServer(config, logger, sources(1h));
  ASSERT_TRUE(server->listening());
  const HttpReply reply = get(*server, "/metrics");
  ASSERT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const Parsed scrape = parseExposition(reply.body);
  ASSERT_TRUE(scrape.ok) << scrape.output << "\n" << reply.body;
  const auto& s = scrape.samples;

  const std::map<std::string, double> expected = {
      {"scanbridge_build_info{protocol=\"scanner\",version=\"" + std::string(buildVersion()) + "\"}", 1},
      {"scanbridge_trigger_reads_total{}", 5},
      {"scanbridge_trigger_read_failures_total{}", 0},
      {"scanbridge_rising_edges_total{}", 3},
      {"scanbridge_barcodes_read_total{}", 3},
      {"scanbridge_barcodes_empty_total{}", 0},
      {"scanbridge_barcode_read_failures_total{}", 1},
      {"scanbridge_barcode_pattern_mismatches_total{}", 1},
      {"scanbridge_reports_sent_total{}", 2},
      {"scanbridge_report_attempts_failed_total{}", 11},
      {"scanbridge_reports_given_up_total{}", 1},
      {"scanbridge_reports_redelivered_total{}", 0},
      {"scanbridge_journal_backlog_entries{}", 1},
      {"scanbridge_journal_append_failures_total{}", 0},
      {"scanbridge_shots_taken_total{}", 0},
      {"scanbridge_shots_failed_total{}", 3},
      {"scanbridge_log_lines_lost_total{}", 0},
      {"scanbridge_link_up{link=\"plc\"}", 1},
      {"scanbridge_link_up{link=\"scanner\"}", 1},
      {"scanbridge_link_up{link=\"camera\"}", 0},
      {"scanbridge_link_up{link=\"wms\"}", 0},  // its last ten answers were 503
      {"scanbridge_link_connect_attempts_total{link=\"plc\"}", 1},
      {"scanbridge_link_connect_failures_total{link=\"plc\"}", 0},
      {"scanbridge_link_connect_attempts_total{link=\"scanner\"}", 2},
      {"scanbridge_link_connect_failures_total{link=\"scanner\"}", 0},
      {"scanbridge_link_connect_attempts_total{link=\"camera\"}", 9},
      {"scanbridge_link_connect_failures_total{link=\"camera\"}", 9},
      {"scanbridge_link_connect_failures_total{link=\"wms\"}", 0},
      {"scanbridge_link_request_duration_seconds_count{link=\"plc\"}", 5},
      {"scanbridge_link_request_duration_seconds_count{link=\"scanner\"}", 5},
      {"scanbridge_link_request_duration_seconds_count{link=\"camera\"}", 0},
      {"scanbridge_link_request_duration_seconds_count{link=\"wms\"}", 13},
      {"scanbridge_link_request_duration_seconds_bucket{le=\"+Inf\",link=\"wms\"}", 13},
  };
  for (const auto& [series, value] : expected) {
    ASSERT_TRUE(s.contains(series)) << series << "\n" << reply.body;
    EXPECT_EQ(s.at(series), value) << series;
  }
  EXPECT_GE(s.at("scanbridge_link_connect_attempts_total{link=\"wms\"}"), 1);
  EXPECT_GT(s.at("scanbridge_log_lines_written_total{}"), 50);
  // Device requests are timed through the (fake, standing) clock; WMS exchanges by libcurl.
  EXPECT_EQ(s.at("scanbridge_link_request_duration_seconds_bucket{le=\"0.0005\",link=\"scanner\"}"), 5);
  EXPECT_GT(s.at("scanbridge_link_request_duration_seconds_sum{link=\"wms\"}"), 0);
  const double lastEvent = s.at("scanbridge_last_event_timestamp_seconds{}");
  EXPECT_LE(lastEvent, std::chrono::duration<double>(lastEdgeNotAfter.time_since_epoch()).count());
  EXPECT_GT(lastEvent, std::chrono::duration<double>(lastEdgeNotAfter.time_since_epoch()).count() - 60);
  // The journalled report is as old as the fake time that has passed since it was written
  // (its time is kept to the second).
  EXPECT_NEAR(s.at("scanbridge_journal_oldest_entry_age_seconds{}"), 0, 1);
  clock.advance(90s);
  const Parsed later = parseExposition(get(*server, "/metrics").body);
  ASSERT_TRUE(later.ok) << later.output;
  EXPECT_NEAR(later.samples.at("scanbridge_journal_oldest_entry_age_seconds{}"), 90, 1);

  // A log output that refuses a line counts it lost.
  struct Refusing final : LogSink {
    Status write(std::string_view) override { return fail("disk full"); }
  };
  logger.setOutput(std::make_shared<Refusing>());
  logger.infof("lost");
  logger.setOutput(sink);
  const Parsed afterLoss = parseExposition(get(*server, "/metrics").body);
  ASSERT_TRUE(afterLoss.ok) << afterLoss.output;
  EXPECT_EQ(afterLoss.samples.at("scanbridge_log_lines_lost_total{}"), 1);

  // A WMS set-up fault shows with its status while it lasts and is gone after.
  EXPECT_FALSE(afterLoss.samples.contains("scanbridge_wms_config_fault{status=\"404\"}"));
  counted.wmsConfigFaultStatus.set(404);
  const Parsed fault = parseExposition(get(*server, "/metrics").body);
  ASSERT_TRUE(fault.ok) << fault.output;
  EXPECT_EQ(fault.samples.at("scanbridge_wms_config_fault{status=\"404\"}"), 1);
  counted.wmsConfigFaultStatus.set(0);
  const Parsed cleared = parseExposition(get(*server, "/metrics").body);
  ASSERT_TRUE(cleared.ok) << cleared.output;
  for (const auto& [series, value] : cleared.samples) EXPECT_FALSE(series.starts_with("scanbridge_wms_config_fault"));
}

TEST_F(MetricsRun, UnusedLinksAreNotShown) {
  config.Protocol = "modbus";
  config.Scanner.EnableCamera = false;
  for (LinkMetrics& link : counted.links) link.up.set(0);  // every link used once
  auto server = metrics::startMetricsServer(config, logger, sources(1h));
  const Parsed scrape = parseExposition(get(*server, "/metrics").body);
  ASSERT_TRUE(scrape.ok) << scrape.output;
  EXPECT_TRUE(scrape.samples.contains("scanbridge_link_up{link=\"plc\"}"));
  EXPECT_TRUE(scrape.samples.contains("scanbridge_link_up{link=\"wms\"}"));
  EXPECT_FALSE(scrape.samples.contains("scanbridge_link_up{link=\"scanner\"}"));
  EXPECT_FALSE(scrape.samples.contains("scanbridge_link_up{link=\"camera\"}"));
}

// After a start no link has been used: no up series and a null in /healthz, so the
// link-down alert has nothing to fire on. The WMS link then follows whether its answers
// show it working: 5xx, an answer that is not the API's JSON and a set-up fault are down;
// a business refusal or a 400 is the WMS doing its job.
TEST_F(MetricsRun, LinksAreUnknownUntilUsedAndTheWmsIsDownWhileItAnswersErrors) {
  auto server = metrics::startMetricsServer(config, logger, sources(1h));
  ASSERT_TRUE(server->listening());
  const auto scrape = [&] {
    const Parsed parsed = parseExposition(get(*server, "/metrics").body);
    EXPECT_TRUE(parsed.ok) << parsed.output;
    return parsed;
  };
  const auto healthLinks = [&] { return nlohmann::json::parse(get(*server, "/healthz").body).at("links"); };

  const Parsed fresh = scrape();
  for (const char* link : {"plc", "scanner", "camera", "wms"}) {
    EXPECT_FALSE(fresh.samples.contains(std::string("scanbridge_link_up{link=\"") + link + "\"}")) << link;
  }
  EXPECT_TRUE(fresh.names.contains("scanbridge_link_up"));  // the family is there, empty
  EXPECT_EQ(healthLinks(),
            (nlohmann::json{{"plc", nullptr}, {"scanner", nullptr}, {"camera", nullptr}, {"wms", nullptr}}));

  WMSClientOptions wmsOptions;
  wmsOptions.metrics = &counted;
  WMSClient wms(config, logger, wmsOptions);
  const std::string wmsUp = "scanbridge_link_up{link=\"wms\"}";
  const std::vector<std::pair<WmsAnswer, double>> answers = {
      {WmsAnswer::reply(503, "down"), 0},
      {WmsAnswer::reply(200, R"({"success":true})"), 1},
      {WmsAnswer::reply(502, "bad gateway"), 0},
      {WmsAnswer::reply(200, R"({"success":false,"msg":"unknown location"})"), 1},
      {WmsAnswer::reply(200, "<html>maintenance</html>"), 0},
      {WmsAnswer::reply(400, "bad container code"), 1},
      {WmsAnswer::reply(404, "no such endpoint"), 0},
      {WmsAnswer::reply(422, "unprocessable"), 1},
  };
  for (const auto& [answer, up] : answers) {
    wmsSim->enqueue(answer);
    (void)wms.send("BOX-1", "L-1", "");
    const Parsed parsed = scrape();
    ASSERT_TRUE(parsed.samples.contains(wmsUp)) << up;
    EXPECT_EQ(parsed.samples.at(wmsUp), up) << parsed.output;
    EXPECT_EQ(healthLinks().at("wms"), up == 1) << up;
  }
  // No answer at all (libcurl retries a reused connection once, so every try gets none).
  wmsSim->setDefault(WmsAnswer::closeWithoutAnswer());
  (void)wms.send("BOX-1", "L-1", "");
  EXPECT_EQ(scrape().samples.at(wmsUp), 0);
  EXPECT_EQ(healthLinks().at("wms"), false);
  // Only the WMS was used.
  EXPECT_EQ(healthLinks().at("camera"), nullptr);
}

TEST_F(MetricsRun, HealthIs503OnlyWhileTheStationLoopMakesNoProgress) {
  config = modbus_test::deviceConfig(device->port());
  config.Metrics.Host = "127.0.0.1";
  config.Metrics.Port = 0;
  const StationContext context{config, logger, clock,
                               [](std::string_view, std::string_view, Clock::WallTime) { return ReportResult{}; },
                               counted};
  auto server = metrics::startMetricsServer(config, logger, sources(10s));
  ASSERT_TRUE(server->listening());

  auto health = [&] {
    const HttpReply reply = get(*server, "/healthz");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    return std::make_pair(reply.status, nlohmann::json::parse(reply.body));
  };
  // Before the station's first pass the listener's start counts.
  EXPECT_EQ(health().first, 200);
  clock.advance(11s);
  EXPECT_EQ(health().first, 503);

  ModbusConnector station(context);
  station.pollOnce();  // connects, reads, sleeps the 100 ms poll
  auto [status, body] = health();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["links"], (nlohmann::json{{"plc", true}, {"wms", nullptr}}));  // no report yet
  EXPECT_EQ(body["last_event"], nullptr);
  EXPECT_EQ(body["backlog"]["entries"], 0);
  EXPECT_EQ(body["stall_limit_seconds"], 10.0);

  clock.advance(10s);  // exactly at the limit: still fine
  EXPECT_EQ(health().first, 200);
  clock.advance(1ms);
  std::tie(status, body) = health();
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body["status"], "stalled");

  device->setCoil(0, true);
  station.pollOnce();
  std::tie(status, body) = health();
  EXPECT_EQ(status, 200);
  EXPECT_NE(body["last_event"], nullptr);
}

// Reports held in memory (the journal's disk is full) show in their own series and in
// /healthz, whose status is then not "ok"; written to the journal, they are gone from both.
TEST_F(MetricsRun, ReportsHeldInMemoryShowInTheScrapeAndTheHealth) {
  FaultyFiles files;
  files.failNext("write", "undelivered.jsonl", ENOSPC, -1);
  UndeliveredJournal journal(logDir.path().string(), files);
  metrics::Sources s = sources(1h);
  s.refresh = [&] { (void)refreshJournalGauges(journal, counted); };
  auto server = metrics::startMetricsServer(config, logger, s);
  ASSERT_TRUE(server->listening());
  ASSERT_FALSE(journal.append({clock.now(), "BOX-1", "A-01", "", "HTTP请求失败: refused"}));

  const auto health = [&] {
    const HttpReply reply = get(*server, "/healthz");
    return std::make_pair(reply.status, nlohmann::json::parse(reply.body));
  };
  auto [status, body] = health();
  EXPECT_EQ(status, 200);  // the station makes progress
  EXPECT_EQ(body["status"], "degraded");
  EXPECT_EQ(body["backlog"]["held"], 1);
  EXPECT_EQ(body["backlog"]["entries"], 0);
  Parsed scrape = parseExposition(get(*server, "/metrics").body);
  ASSERT_TRUE(scrape.ok) << scrape.output;
  EXPECT_EQ(scrape.samples.at("scanbridge_journal_held_entries{}"), 1);

  files.clear();
  ASSERT_EQ(journal.writeHeld().value(), 1u);
  std::tie(status, body) = health();
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["backlog"]["held"], 0);
  EXPECT_EQ(body["backlog"]["entries"], 1);
  scrape = parseExposition(get(*server, "/metrics").body);
  ASSERT_TRUE(scrape.ok) << scrape.output;
  EXPECT_EQ(scrape.samples.at("scanbridge_journal_held_entries{}"), 0);
}

TEST_F(MetricsRun, OtherPathsAndMethodsAreRefused) {
  auto server = metrics::startMetricsServer(config, logger, sources(1h));
  EXPECT_EQ(get(*server, "/").status, 404);
  EXPECT_EQ(get(*server, "/metrics/x").status, 404);
  const HttpReply post = httpRequest("http://127.0.0.1:" + std::to_string(server->port()) + "/metrics", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
}

TEST_F(MetricsRun, TricklingSocketsDoNotKeepAScrapeOutAndAreClosedAfterTheHeadDeadline) {
  auto server = metrics::startMetricsServer(config, logger, sources(1h),
                                            {.headTimeout = 30s, .sweepInterval = 10ms, .clock = &clock});
  ASSERT_TRUE(server->listening());
  std::vector<std::unique_ptr<RawConnection>> trickling;
  for (int i = 0; i < 8; ++i) {
    trickling.push_back(std::make_unique<RawConnection>(server->port()));
    ASSERT_TRUE(trickling.back()->send("GET /metrics HTTP/1.1\r\nHo")) << i;
  }
  const auto bound = std::chrono::steady_clock::now() + 20s;
  while (server->connectionsReceivingHead() < 8 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::yield();
  }
  ASSERT_EQ(server->connectionsReceivingHead(), 8u);
  EXPECT_EQ(get(*server, "/metrics").status, 200) << "a scrape beside them is served at once";
  clock.advance(30s);
  for (auto& socket : trickling) EXPECT_TRUE(socket->waitClosed(20s)) << "a head not complete in 30 s";
}

// Sockets held from two other addresses, as many as each may open, still leave places
// for a scraper that comes with one connection at a time (127.0.0.2 and 127.0.0.3 are
// loopback addresses too).
TEST_F(MetricsRun, SocketsHeldFromOtherAddressesLeaveRoomForScrapes) {
  auto server = metrics::startMetricsServer(config, logger, sources(1h),
                                            {.headTimeout = 30s, .sweepInterval = 10ms, .clock = &clock});
  ASSERT_TRUE(server->listening());
  std::vector<std::unique_ptr<RawConnection>> held;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 32; ++i) {
      held.push_back(std::make_unique<RawConnection>(server->port(), source));
      ASSERT_TRUE(held.back()->connected()) << source << " " << i;
      held.back()->send("GET /metrics HTTP/1.1\r\nHo");
    }
  }
  // 48 of them take the places open to all; the rest are closed at accept.
  const auto bound = std::chrono::steady_clock::now() + 20s;
  while (server->connectionsReceivingHead() < 48 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::yield();
  }
  EXPECT_EQ(server->connectionsReceivingHead(), 48u);
  EXPECT_EQ(server->openConnections(), 48u);
  RawConnection another(server->port(), "127.0.0.2");
  EXPECT_TRUE(another.waitClosed(20s)) << "an address that holds many gets no reserved place";

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(get(*server, "/metrics").status, 200) << i;
    EXPECT_EQ(get(*server, "/healthz").status, 200) << i;
  }
  // A scraper that keeps its connection open gets a second place beside it.
  RawConnection kept(server->port(), "127.0.0.1");
  ASSERT_TRUE(kept.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(kept.readUntil("\r\n\r\n", 20s).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(get(*server, "/metrics").status, 200);
  EXPECT_LE(server->openConnections(), 64u);
}

TEST_F(MetricsRun, AnAddressThatCannotBeBoundIsLoggedAndTheServiceGoesOn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"localhost", "listen tcp localhost:0: localhost is not an IP address"},
      {"192.0.2.1", "listen tcp 192.0.2.1:0: bind: Cannot assign requested address"},
  };
  for (const auto& [host, cause] : cases) {
    config.Metrics.Host = host;
    auto server = metrics::startMetricsServer(config, logger, sources(1h));
    EXPECT_FALSE(server->listening());
    EXPECT_EQ(server->port(), 0);
    EXPECT_EQ(sink->entries().back(), (LogEntry{"error", "MetricsServer.Start 监控指标服务启动失败: " + cause}));
  }
}

TEST(StationPassBound, FollowsTheConfiguration) {
  Config config;
  applyConfigDefaults(config);
  // S7: three connect exchanges, trigger and barcode reads (10 s each), ten WMS attempts
  // of 5 s plus 3 s, the 3-second pause and 30 s of slack.
  EXPECT_EQ(longestStationPass(config), 50s + 80s + 3s + 30s);
  config.Protocol = "modbus";
  EXPECT_EQ(longestStationPass(config), 30s + 80s + 3s + 30s);
  config.Modbus.ReadMillis = 60000;  // a poll longer than the pauses
  EXPECT_EQ(longestStationPass(config), 30s + 80s + 60s + 30s);
  config.Protocol = "scanner";
  // Connects (10 s + 2 s), trigger read 10 s, 30 attempts of 2 x 3 s + 2 s + 1 s.
  EXPECT_EQ(longestStationPass(config), 22s + 30 * 9s + 80s + 3s + 30s);
  config.Scanner.EnableCamera = true;
  // Its own shot, the shot API's running one and two waiting: each three attempts of
  // 2 s + 2 x 3 s + (30 + 2) s + 1 s.
  EXPECT_EQ(longestStationPass(config), 22s + 30 * 9s + (2 + 2) * 3 * 41s + 80s + 3s + 30s);
  config.Camera.WaitForFileTimeout = std::numeric_limits<int64_t>::max();  // clamped, no overflow
  EXPECT_GT(longestStationPass(config), 24h);
  EXPECT_LT(longestStationPass(config), 24h * 1000);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr const char* kAlertRules = SCANBRIDGE_SOURCE_DIR "/docs/alert-rules.yml";

// The alert rules file is valid for Prometheus, every rule says what it means, and the
// copy in docs/metrics.md is the file itself.
TEST(AlertRules, PassPromtoolAndAreQuotedWholeInTheDocs) {
  const std::string rules = fileText(kAlertRules);
  ASSERT_FALSE(rules.empty()) << kAlertRules;
  const std::string docs = fileText(SCANBRIDGE_SOURCE_DIR "/docs/metrics.md");
  EXPECT_NE(docs.find("```yaml\n" + rules + "```\n"), std::string::npos) << "docs/metrics.md quotes another version";
  // Each rule has both annotations.
  size_t alerts = 0, summaries = 0, descriptions = 0;
  for (size_t at = 0; (at = rules.find("- alert: ", at)) != std::string::npos; ++at) ++alerts;
  for (size_t at = 0; (at = rules.find(" summary: ", at)) != std::string::npos; ++at) ++summaries;
  for (size_t at = 0; (at = rules.find(" description: ", at)) != std::string::npos; ++at) ++descriptions;
  EXPECT_GE(alerts, 8u);
  EXPECT_EQ(summaries, alerts);
  EXPECT_EQ(descriptions, alerts);

  if (::access("/usr/bin/promtool", X_OK) != 0) {
    GTEST_SKIP() << "promtool is missing (Debian package prometheus, installed by scripts/setup.sh): "
                    "the rules were not checked by Prometheus";
  }
  const CommandRun checked = runCommand(std::string("/usr/bin/promtool check rules '") + kAlertRules + "' 2>&1");
  EXPECT_TRUE(checked.ok) << checked.output;
  EXPECT_NE(checked.output.find("SUCCESS: " + std::to_string(alerts) + " rules found"), std::string::npos)
      << checked.output;
}

}  // namespace
