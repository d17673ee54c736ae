// Looking up a container in 30 days of event records, 10,000 records a day (the files are
// written once, into a temporary directory, before the first run).
//
// BM_LookUpRareBarcode looks for a barcode that occurs on three days only, so every file
// is read to its start: the worst case of a look-up. BM_LookUpAll asks for the newest 100
// records of any barcode, BM_SinceThisMorning for those of the last hours. Each reports
// the records found and the process's peak resident memory (peak_rss_mib, from
// getrusage) after the look-ups; the goal is under 300 ms per rare-barcode look-up.
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "events/event_query.h"
#include "events/event_record.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDays = 30;
constexpr int kRecordsPerDay = 10'000;
const Clock::WallTime kNow = std::chrono::system_clock::now();

// The 30 day files, written once.
const std::string& eventsDir() {
  static const auto dir = [] {
    auto tmp = std::make_unique<TempDir>();
    const std::string events = *tmp / "events";
    std::filesystem::create_directories(events);
    for (int day = 0; day < kDays; ++day) {
      const Clock::WallTime date = kNow - day * 24h;
      const auto first = date - 20h;
      std::string file;
      for (int i = 0; i < kRecordsPerDay; ++i) {
        EventRecord r;
        r.triggerMs = epochMillis(first + i * 7s);
        r.station = "scanner";
        r.locCode = "LINE-01";
        r.barcode = (day % 10 == 3 && i == 5000) ? "CN-RARE-4711" : fmt::format("CN-{:02}-{:06}-A19", day, i);
        r.photo = fmt::format("20251217/20251217-{:06}.jpg", i);
        r.shot = ShotOutcome::Taken;
        r.wms = WmsOutcome::Delivered;
        r.attempts = 1;
        r.latencyMs = 35.25;
        r.stationMs = 0.5;
        file += eventLine(r);
      }
      std::ofstream(events + "/" + eventFileName(date), std::ios::binary) << file;
    }
    return std::make_pair(std::move(tmp), events);
  }();
  return dir.second;
}

double peakRssMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void run(benchmark::State& state, const EventQueryText& text) {
  const std::string& dir = eventsDir();
  const auto query = makeEventQuery(text, kDays);
  if (!query) {
    state.SkipWithError(query.error().message.c_str());
    return;
  }
  size_t found = 0;
  for (auto _ : state) {
    auto result = lookUpEvents(dir, *query, kNow);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    found = result->records.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["records"] = static_cast<double>(found);
  state.counters["peak_rss_mib"] = peakRssMiB();
}

void BM_LookUpRareBarcode(benchmark::State& state) { run(state, {.barcode = "RARE-47"}); }
void BM_LookUpAll(benchmark::State& state) { run(state, {.barcode = ""}); }
void BM_SinceThisMorning(benchmark::State& state) {
  run(state, {.since = std::to_string(epochMillis(kNow - 6h))});
}

BENCHMARK(BM_LookUpRareBarcode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookUpAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SinceThisMorning)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
