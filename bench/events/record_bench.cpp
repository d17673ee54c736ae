// The cost of recording one container beside the cost of the report it records: one
// EventLog::append to a real day file in a temporary directory, and one reportToWMS that
// the loopback WMS simulator accepts at the first attempt (request body, POST, answer
// judging, log lines). Goal: the record costs under 5 % of the report.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/clock.h"
#include "events/event_log.h"
#include "linesim/wms/wms_sim.h"
#include "log/logger.h"
#include "support/discard_sink.h"
#include "support/temp_dir.h"
#include "wms/report.h"
#include "wms/undelivered_journal.h"
#include "wms/wms_client.h"

namespace {

constexpr std::string_view kBarcode = "CN20261217000123";
constexpr std::string_view kLocCode = "DOCK-07";
constexpr std::string_view kPhoto = "20261217/20261217-000405.jpg";
constexpr std::string_view kPicture = "http://127.0.0.1:8080/20261217/20261217-000405.jpg";

void BM_EventAppend(benchmark::State& state) {
  TempDir dir;
  EventLog events(dir.path().string(), discardingLogger(), Clock::real());
  EventRecord record;
  record.triggerMs = epochMillis(Clock::real().now());
  record.station = "scanner";
  record.locCode = std::string(kLocCode);
  record.barcode = std::string(kBarcode);
  record.photo = std::string(kPhoto);
  record.shot = ShotOutcome::Taken;
  record.wms = WmsOutcome::Delivered;
  record.attempts = 1;
  record.latencyMs = 36.612;
  record.stationMs = 0.512;
  for (auto _ : state) events.append(record);
}
BENCHMARK(BM_EventAppend)->UseRealTime();

void BM_ReportDelivered(benchmark::State& state) {
  auto sim = linesim::WmsSimulator::start();
  if (!sim) {
    state.SkipWithError(sim.error().message.c_str());
    return;
  }
  (*sim)->setDefault(linesim::WmsAnswer::reply(200, R"({"success":true,"message":"ok"})"));
  TempDir dir;
  Config config;
  config.WMS.APIURL = (*sim)->url();
  config.WMS.LocCode = std::string(kLocCode);
  config.Log.Directory = dir.path().string();
  WMSClient client(config, discardingLogger());
  UndeliveredJournal journal(config.Log.Directory);
  for (auto _ : state) {
    const ReportResult result = reportToWMS(client, discardingLogger(), Clock::real(), journal, kBarcode, kPicture);
    if (result.outcome != WmsOutcome::Delivered) {
      state.SkipWithError(result.lastError.c_str());
      break;
    }
    // Keep the simulator's record from growing through the run.
    if ((*sim)->requestCount() > 1000) (*sim)->clearRequests();
  }
}
BENCHMARK(BM_ReportDelivered)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
