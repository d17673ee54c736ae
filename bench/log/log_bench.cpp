// Logging throughput and latency.
//
// BM_RawWrite is the baseline: write() of a finished log line to a file opened for
// appending. BM_LoggerToRotatingWriter sends the same line through Logger and
// RotatingWriter to the same kind of file; compare items_per_second of the two.
// BM_LoggerVsRawWriteInterleaved runs both in alternating batches and reports the ratio.
// BM_LogLatencyWhileCompressing logs one line every 100 µs while the retention thread
// gzips a 100 MB backup, and reports the call latency percentiles.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "log/log_retention.h"
#include "log/logger.h"
#include "log/rotating_writer.h"
#include "support/temp_dir.h"

namespace {

constexpr std::string_view kBarcode = "CN-4711-0815-A19";

void BM_RawWrite(benchmark::State& state) {
  TempDir dir;
  const int fd = ::open((dir / "main.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::string line;
  appendLogLine(line, LogLevel::Info, fmt::format("ModbusConnector.Start 读取到条码: {}", kBarcode),
                std::chrono::system_clock::now());
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_RawWrite);

void BM_LoggerToRotatingWriter(benchmark::State& state) {
  TempDir dir;
  Logger logger(Clock::real());
  auto writer = std::make_shared<RotatingWriter>(RotatingWriterOptions{.directory = dir.path()}, Clock::real());
  logger.setOutput(writer);
  std::string line;
  appendLogLine(line, LogLevel::Info, fmt::format("ModbusConnector.Start 读取到条码: {}", kBarcode),
                std::chrono::system_clock::now());
  for (auto _ : state) logger.infof("ModbusConnector.Start 读取到条码: {}", kBarcode);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
  (void)writer->waitRetentionIdle(std::chrono::minutes(5));
}
BENCHMARK(BM_LoggerToRotatingWriter);

// The logger's own share of a line: formatting, time, JSON, lock, with a sink that
// drops the line.
void BM_LoggerToNullSink(benchmark::State& state) {
  class NullSink final : public LogSink {
   public:
    Status write(std::string_view line) override {
      benchmark::DoNotOptimize(line.data());
      return {};
    }
  };
  Logger logger(Clock::real());
  logger.setOutput(std::make_shared<NullSink>());
  for (auto _ : state) logger.infof("ModbusConnector.Start 读取到条码: {}", kBarcode);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerToNullSink);

// Both paths in one loop, in alternating batches, so load from other processes hits
// them alike; "ratio" is raw time / logger time (1.0 means no overhead at all).
void BM_LoggerVsRawWriteInterleaved(benchmark::State& state) {
  TempDir rawDir, logDir;
  const int fd = ::open((rawDir / "main.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  Logger logger(Clock::real());
  auto writer = std::make_shared<RotatingWriter>(RotatingWriterOptions{.directory = logDir.path()}, Clock::real());
  logger.setOutput(writer);
  std::string line;
  appendLogLine(line, LogLevel::Info, fmt::format("ModbusConnector.Start 读取到条码: {}", kBarcode),
                std::chrono::system_clock::now());
  constexpr int kBatch = 256;
  std::chrono::steady_clock::duration raw{}, logged{};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) state.SkipWithError("write");
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) logger.infof("ModbusConnector.Start 读取到条码: {}", kBarcode);
    const auto t2 = std::chrono::steady_clock::now();
    raw += t1 - t0;
    logged += t2 - t1;
  }
  ::close(fd);
  const double lines = static_cast<double>(state.iterations()) * kBatch;
  state.counters["raw_lines_per_s"] = lines / std::chrono::duration<double>(raw).count();
  state.counters["logger_lines_per_s"] = lines / std::chrono::duration<double>(logged).count();
  state.counters["ratio"] = std::chrono::duration<double>(raw).count() / std::chrono::duration<double>(logged).count();
  (void)writer->waitRetentionIdle(std::chrono::minutes(5));
}
BENCHMARK(BM_LoggerVsRawWriteInterleaved);

// Writes `size` bytes of log-like lines to `path`.
bool writeBackup(const std::string& path, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string block;
  for (int i = 0; block.size() < (1 << 20); ++i) {
    appendLogLine(block, LogLevel::Info,
                  fmt::format("ModbusConnector.Start 读取到条码: CN-{:08}", i * 7919 % 100000000),
                  std::chrono::system_clock::now() + std::chrono::seconds(i));
  }
  bool ok = true;
  for (size_t written = 0; ok && written < size; written += block.size()) {
    ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  }
  ::close(fd);
  return ok;
}

void BM_LogLatencyWhileCompressing(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    const std::string backup =
        dir / backupFileName("main", ".log", std::chrono::system_clock::now() - std::chrono::hours(1));
    if (!writeBackup(backup, 100u << 20)) {
      state.SkipWithError("cannot write the backup");
      return;
    }
    Logger logger(Clock::real());
    auto writer = std::make_shared<RotatingWriter>(RotatingWriterOptions{.directory = dir.path()}, Clock::real());
    logger.setOutput(writer);
    state.ResumeTiming();

    // The first line opens main.log and starts the retention pass, which gzips the backup.
    std::vector<double> micros;
    const auto started = std::chrono::steady_clock::now();
    for (size_t i = 0;; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      logger.infof("ModbusConnector.Start 读取到条码: {} {}", kBarcode, i);
      const auto t1 = std::chrono::steady_clock::now();
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      if (i % 64 == 0 && writer->waitRetentionIdle(std::chrono::milliseconds(0))) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
    state.counters["calls"] = static_cast<double>(micros.size());
    state.counters["compress_s"] = seconds;
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = micros.back();
    if (!std::filesystem::exists(backup + ".gz")) state.SkipWithError("the backup was not compressed");
  }
}
BENCHMARK(BM_LogLatencyWhileCompressing)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
