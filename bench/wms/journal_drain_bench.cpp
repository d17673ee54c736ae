// Draining a backlog of journaled reports to the loopback WMS simulator: bytes the journal
// wrote, syncs, time and peak memory; and the latency of the station's appends while the
// drain runs. Build it beside an older journal too (it uses only the redelivery's one-step
// call and the JournalFiles seam) to compare.
//
//   journal_drain_bench --benchmark_filter='Drain/10000'
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "linesim/wms/wms_sim.h"
#include "log/logger.h"
#include "support/temp_dir.h"
#include "wms/redelivery.h"
#include "wms/undelivered_journal.h"

namespace {

class DiscardSink final : public LogSink {
 public:
  Status write(std::string_view) override { return {}; }
};

// The system calls, counted.
class CountingFiles final : public JournalFiles {
 public:
  // Adds what the call reports as written, not what was asked for: a short write counts its part,
  // a failed one nothing.
  ssize_t write(int fd, const void* data, size_t size) override {
    const ssize_t n = JournalFiles::write(fd, data, size);
    if (n > 0) bytes += static_cast<uint64_t>(n);
    return n;
  }
#if __has_include("wms/journal_format.h")
  // Compiled only where the header exists, because override fails to build against a base class
  // without pwrite.
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
    const ssize_t n = JournalFiles::pwrite(fd, data, size, offset);
    if (n > 0) bytes += static_cast<uint64_t>(n);
    return n;
  }
#endif
  // Counted before the call, so a failed sync counts too.
  int fsync(int fd) override {
    ++syncs;
    return JournalFiles::fsync(fd);
  }
  // Atomic because the draining thread and the appending thread can both write through this
  // object.
  std::atomic<uint64_t> bytes{0}, syncs{0};
};

// About 300 bytes, as a real report with a picture URL and an error text makes.
std::string reportLine(int i) {
  // Adding 100000 keeps the number at six digits, so codes are unique and equally long: 0 gives
  // CN2026121700100000, 9999 gives CN2026121700109999.
  const std::string code = "CN2026121700" + std::to_string(100000 + i);
  return undeliveredLine({std::chrono::system_clock::now(), code, "DOCK-07",
                          "http://127.0.0.1:8080/20261217/20261217-000405.jpg",
                          "HTTP请求失败: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server; "
                          "the WMS was down for maintenance while this container passed the reading point"});
}

// The peak of the whole process, in kilobytes on Linux. It never falls, so a case that runs after
// a larger one reports at least that one's peak; filter to a single case to compare memory.
long peakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The first argument is the backlog's length, the second turns on the appending thread. Each
// iteration drains a fresh journal in its own directory, since draining uses the backlog up.
void BM_Drain(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const bool withAppends = state.range(1) != 0;
  auto sim = linesim::WmsSimulator::start();
  if (!sim) {
    state.SkipWithError(sim.error().message.c_str());
    return;
  }
  (*sim)->setDefault(linesim::WmsAnswer::reply(200, R"({"success":true})"));
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    const std::string logs = (dir.path() / "logs").string();
    std::filesystem::create_directories(logs);
    uint64_t journalBytes = 0;
    {
      // The inner block closes the stream, so the whole backlog is flushed to the file before the
      // journal is constructed on it.
      std::ofstream out(std::filesystem::path(logs) / kUndeliveredJournalName, std::ios::binary);
      for (int i = 0; i < entries; ++i) {
        const std::string line = reportLine(i);
        journalBytes += line.size();
        out << line;
      }
    }
    Config config;
    config.WMS.APIURL = (*sim)->url();
    config.WMS.LocCode = "DOCK-07";
    Clock& clock = Clock::real();
    Logger logger(clock);
    logger.setOutput(std::make_shared<DiscardSink>());
    // Declared before the journal that is given it, so it is destroyed later.
    CountingFiles files;
    UndeliveredJournal journal(logs, files);
    Redelivery redelivery(config, logger, clock, journal);
    state.ResumeTiming();

    // A separate clock for drain_s: the benchmark's own time also takes in the sorting and the
    // clean-up at the end of the iteration.
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> drained{false};
    // Needs no lock: only the station thread fills it, and it is read after the join.
    std::vector<double> latencies;
    std::thread station;
    if (withAppends) {
      // The station gives up on a report every 2 ms while the drain runs.
      station = std::thread([&] {
        // The cap of 1000 bounds what is added to the backlog while it is being drained.
        for (int i = 0; !drained && i < 1000; ++i) {
          const std::string code = "ST" + std::to_string(i);
          const auto t0 = std::chrono::steady_clock::now();
          const auto appended = journal.append({std::chrono::system_clock::now(), code, "DOCK-07", "", "down"});
          // Recorded before the result is checked, so a failed append is also among the samples.
          latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
          if (!appended) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    }
    // Any step other than Delivered ends the drain, whether nothing is left or a delivery failed.
    // Compare delivered with entries to tell; with appends running, delivered may be the larger.
    int steps = 0;
    while (redelivery.redeliverOnce() == RedeliveryStep::Delivered) ++steps;
    // Has to come before the join, or the station would carry on to its cap.
    drained = true;
    if (station.joinable()) station.join();
    // Taken after the join, so with appends it includes the station's last append and pause.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    state.counters["entries"] = entries;
    state.counters["delivered"] = steps;
    state.counters["journal_MB"] = static_cast<double>(journalBytes) / 1e6;
    state.counters["written_MB"] = static_cast<double>(files.bytes) / 1e6;
    // Measured against the starting backlog only; bytes written for concurrent appends raise the
    // ratio as well.
    state.counters["written_x_journal"] = static_cast<double>(files.bytes) / static_cast<double>(journalBytes);
    state.counters["syncs"] = static_cast<double>(files.syncs);
    state.counters["drain_s"] = seconds;
    state.counters["entries_per_s"] = steps / seconds;
    state.counters["peak_rss_MB"] = static_cast<double>(peakRssKb()) / 1024.0;
    if (!latencies.empty()) {
      std::sort(latencies.begin(), latencies.end());
      state.counters["append_p50_us"] = latencies[latencies.size() / 2];
      // The index stays below the size for any non-empty set: 1000 samples give 990, a single one
      // gives 0.
      state.counters["append_p99_us"] = latencies[latencies.size() * 99 / 100];
      state.counters["appends"] = static_cast<double>(latencies.size());
    }
  }
}
// One iteration per case, as a drain is long enough to time by itself and the counters are
// overwritten on each pass.
BENCHMARK(BM_Drain)
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
