// What the metrics cost. Targets: counting adds under 2 % to one trigger read (a Modbus
// station pass against the loopback simulator) and to one WMS report (reportToWMS
// against the loopback WMS simulator); a scrape with every series populated takes under
// 1 ms.
//
// A station always counts, so its pass (BM_TriggerRead) is compared with the counting
// alone (BM_CountingOfOneTriggerRead). The report runs with Arg(0) (off) and Arg(1) (on)
// in the same program, repeated, and the medians are compared. The micro benchmarks
// show where the cost is: the counting a trigger read does, and this project's
// lock-free histogram beside prometheus-cpp's Histogram::Observe (which takes a mutex),
// alone and with two threads.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <string>

#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "core/clock.h"
#include "core/metrics.h"
#include "core/version.h"
#include "linesim/modbus/modbus_simulator.h"
#include "linesim/wms/wms_sim.h"
#include "log/logger.h"
#include "metrics/exposition.h"
#include "metrics/metrics_server.h"
#include "station/modbus_station.h"
#include "support/temp_dir.h"
#include "wms/undelivered_journal.h"
#include "wms/report.h"
#include "wms/wms_client.h"

namespace {

class DiscardSink final : public LogSink {
 public:
  Status write(std::string_view) override { return {}; }
};

// The real clock without the pauses, so a pass is the trigger read and nothing else.
class NoSleepClock final : public Clock {
 public:
  WallTime now() const override { return Clock::real().now(); }
  MonoTime monotonic() const override { return Clock::real().monotonic(); }
  void sleepFor(std::chrono::nanoseconds) override {}
};

Logger& quietLogger() {
  static Logger* logger = [] {
    auto* l = new Logger(Clock::real());
    l->setOutput(std::make_shared<DiscardSink>());
    return l;
  }();
  return *logger;
}

void BM_TriggerRead(benchmark::State& state) {
  auto sim = linesim::ModbusSimulator::start();
  if (!sim) return state.SkipWithError(sim.error().message.c_str());
  Config config;
  config.Protocol = "modbus";
  config.Modbus.Host = "127.0.0.1";
  config.Modbus.Port = (*sim)->port();
  config.Modbus.SlaveID = 1;
  config.Modbus.ReadMillis = 100;
  config.Modbus.TriggerFunCode = 1;
  NoSleepClock clock;
  Metrics counted;
  const StationContext context{config, quietLogger(), clock,
                               [](std::string_view, std::string_view, Clock::WallTime) { return ReportResult{}; },
                               counted};
  ModbusConnector station(context);
  station.pollOnce();  // connects
  for (auto _ : state) station.pollOnce();
}
BENCHMARK(BM_TriggerRead)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

void BM_Report(benchmark::State& state) {
  auto sim = linesim::WmsSimulator::start();
  if (!sim) return state.SkipWithError(sim.error().message.c_str());
  Config config;
  config.WMS.APIURL = (*sim)->url();
  config.WMS.LocCode = "DOCK-07";
  Metrics counted;
  WMSClientOptions options;
  options.metrics = state.range(0) != 0 ? &counted : nullptr;
  WMSClient client(config, quietLogger(), options);
  NoSleepClock clock;
  for (auto _ : state) {
    reportToWMS(client, quietLogger(), clock, "CN20261217000123", "http://127.0.0.1:8080/20261217/x.jpg");
    if ((*sim)->requestCount() > 1000) (*sim)->clearRequests();
  }
  state.SetLabel(state.range(0) != 0 ? "metrics on" : "metrics off");
}
BENCHMARK(BM_Report)->Arg(0)->Arg(1)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

// The counting one trigger read does with metrics on (clock reads included).
void BM_CountingOfOneTriggerRead(benchmark::State& state) {
  Metrics counted;
  Clock& clock = Clock::real();
  for (auto _ : state) {
    const Clock::MonoTime start = clock.monotonic();
    LinkMetrics& plc = counted.link(LinkId::Plc);
    plc.up.set(1);
    plc.requestDuration.observe(clock.monotonic() - start);
    counted.triggerReads.inc();
    counted.markCycle(clock.monotonic());
  }
  benchmark::DoNotOptimize(counted.triggerReads.value());
}
BENCHMARK(BM_CountingOfOneTriggerRead);

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The counting one report does with metrics on: per exchange two libcurl information
// reads, the histogram and the up gauge; per report the sent counter.
void BM_CountingOfOneReport(benchmark::State& state) {
  auto sim = linesim::WmsSimulator::start();
  if (!sim) return state.SkipWithError(sim.error().message.c_str());
  CURL* easy = curl_easy_init();
  const std::string url = (*sim)->url();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  if (curl_easy_perform(easy) != CURLE_OK) return state.SkipWithError("POST failed");
  Metrics counted;
  for (auto _ : state) {
    LinkMetrics& wms = counted.link(LinkId::Wms);
    curl_off_t hop = 0;
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &hop);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    wms.connectAttempts.inc(static_cast<uint64_t>(connects));
    wms.requestDuration.observe(std::chrono::microseconds(hop));
    wms.up.set(1);
    counted.reportsSent.inc();
  }
  curl_easy_cleanup(easy);
  benchmark::DoNotOptimize(counted.reportsSent.value());
}
BENCHMARK(BM_CountingOfOneReport);

void BM_OwnHistogramObserve(benchmark::State& state) {
  static LatencyHistogram histogram;
  int64_t n = 0;
  for (auto _ : state) histogram.observe(std::chrono::microseconds(40 + (++n & 1023)));
}
BENCHMARK(BM_OwnHistogramObserve)->Threads(1)->Threads(2);

void BM_PrometheusHistogramObserve(benchmark::State& state) {
  static prometheus::Registry registry;
  static prometheus::Histogram& histogram =
      prometheus::BuildHistogram()
          .Name("h_seconds")
          .Help("h")
          .Register(registry)
          .Add({}, prometheus::Histogram::BucketBoundaries{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                           0.5, 1, 2.5, 5, 10});
  int64_t n = 0;
  for (auto _ : state) histogram.Observe((40 + (++n & 1023)) * 1e-6);
}
BENCHMARK(BM_PrometheusHistogramObserve)->Threads(1)->Threads(2);

// Every series of a scanner station with camera populated.
struct Populated {
  Config config;
  Metrics counted;
  Populated() {
    config.Protocol = "scanner";
    config.Scanner.EnableCamera = true;
    config.HttpServer.Enabled = true;
    config.Metrics.Host = "127.0.0.1";
    config.Metrics.Port = 0;
    for (LinkMetrics& link : counted.links) {
      link.up.set(1);
      link.connectAttempts.inc(3);
      link.connectFailures.inc(1);
      for (int i = 0; i < 1000; ++i) link.requestDuration.observe(std::chrono::microseconds(i * 37));
    }
    for (MetricCounter* c : {&counted.triggerReads, &counted.risingEdges, &counted.barcodesRead, &counted.reportsSent,
                             &counted.shotsTaken, &counted.reportAttemptsFailed}) {
      c->inc(123456);
    }
    counted.setJournalBacklog(12, 12 * 180, Clock::real().now() - std::chrono::minutes(5));
    counted.markEvent(Clock::real().now());
    counted.markCycle(Clock::real().monotonic());
  }
  metrics::Sources sources() {
    return metrics::Sources{.metrics = counted,
                            .logger = quietLogger(),
                            .clock = Clock::real(),
                            .version = std::string(buildVersion()),
                            .protocol = config.Protocol,
                            .linksInUse = metrics::linksInUse(config),
                            .stallLimit = std::chrono::minutes(5),
                            .started = Clock::real().monotonic(),
                            .refresh = {}};
  }
};

void BM_ScrapeText(benchmark::State& state) {
  Populated p;
  const metrics::Sources sources = p.sources();
  size_t bytes = 0;
  for (auto _ : state) bytes = metrics::scrapeText(sources).size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScrapeText);

// The same scrape refreshing the journal gauges from a 10,000-entry journal and its
// rejected file, unchanged between scrapes: only their status and the cursor are read.
void BM_ScrapeTextWithJournal(benchmark::State& state) {
  TempDir dir;
  std::string lines;
  for (int i = 0; i < 10000; ++i) {
    lines += undeliveredLine({Clock::real().now(), "C" + std::to_string(i), "A-01", "", "HTTP请求失败: refused"});
  }
  std::ofstream(dir.path() / "undelivered.jsonl", std::ios::binary) << lines;
  UndeliveredJournal journal(dir.path().string());
  if (!journal.reject(lines.substr(0, lines.find('\n')), "400", Clock::real().now())) {
    return state.SkipWithError("cannot write rejected.jsonl");
  }
  Populated p;
  metrics::Sources sources = p.sources();
  sources.refresh = [&journal, &p] { (void)refreshJournalGauges(journal, p.counted); };
  for (auto _ : state) benchmark::DoNotOptimize(metrics::scrapeText(sources));
  state.counters["entries"] = static_cast<double>(p.counted.journalEntries.value());
}
BENCHMARK(BM_ScrapeTextWithJournal);

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The whole scrape over loopback HTTP, connection reused, as Prometheus does it.
void BM_ScrapeHttp(benchmark::State& state) {
  Populated p;
  auto server = metrics::startMetricsServer(p.config, quietLogger(), p.sources());
  if (!server->listening()) return state.SkipWithError("the metrics listener did not start");
  CURL* easy = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/metrics";
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(easy) != CURLE_OK) {
      state.SkipWithError("scrape failed");
      break;
    }
  }
  curl_easy_cleanup(easy);
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ScrapeHttp)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
