// The handshake's cost against the in-process Modbus device simulator: one pass that sees a
// rising edge with an instant WMS (trigger read, busy write, barcode read, report, final code
// write), and how long the final code takes once the report has returned, beside the plain
// trigger read round trip in the same run. Pauses go through a fake clock, so a pass is only
// its requests. The target: the final code is in the PLC within one write round trip of the
// report (post-report p50 and p99 about one read round trip).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "linesim/modbus/modbus_simulator.h"
#include "modbus/modbus_tcp.h"
#include "modbus/modbus_test_support.h"
#include "station/modbus_station.h"
#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

double micros(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// p50 and p99 of `samples` (microseconds) as the benchmark's counters `name`_p50_us and _p99_us.
void percentiles(benchmark::State& state, const std::string& name, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
  state.counters[name + "_p50_us"] = at(0.50);
  state.counters[name + "_p99_us"] = at(0.99);
}

// The tests' Modbus device configuration, its trigger in holding register 0, with the handshake.
Config lineConfig(uint16_t port) {
  Config config = modbus_test::deviceConfig(port);
  config.Modbus.TriggerFunCode = 3;
  config.Modbus.AckRegister = 30;
  config.Modbus.AckFunCode = 6;
  return config;
}

void BM_TriggerReadRoundTrip(benchmark::State& state) {
  auto sim = linesim::ModbusSimulator::start();
  if (!sim) return state.SkipWithError(sim.error().message.c_str());
  (*sim)->setRecording(false);
  modbus::TcpTransport transport("127.0.0.1", (*sim)->port(), 1);
  if (!transport.connect()) return state.SkipWithError("connect failed");
  modbus::Client client(transport);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Steady::now();
    auto values = client.readHoldingRegisters(0, 1);
    samples.push_back(micros(Steady::now() - start));
    if (!values) return state.SkipWithError(values.error().message.c_str());
  }
  percentiles(state, "read", std::move(samples));
}
BENCHMARK(BM_TriggerReadRoundTrip)->UseRealTime();

void BM_RisingEdgeToFinalCode(benchmark::State& state) {
  auto started = linesim::ModbusSimulator::start();
  if (!started) return state.SkipWithError(started.error().message.c_str());
  linesim::ModbusSimulator& sim = **started;
  sim.setRecording(false);
  sim.setString(linesim::ModbusSimulator::Table::HoldingRegisters, 10, "BOX-1");
  const Config config = lineConfig(sim.port());
  FakeClock clock;
  Logger logger{clock};
  logger.setLevel(LogLevel::Error);
  Metrics metrics;
  Steady::time_point reported;
  const StationContext context{config, logger, clock,
                               [&](std::string_view, std::string_view, Clock::WallTime) {
                                 reported = Steady::now();
                                 return ReportResult{};
                               },
                               metrics};
  ModbusConnector station(context);
  station.pollOnce();  // connects, trigger low: Ready
  std::vector<double> pass, afterReport;
  for (auto _ : state) {
    sim.setHoldingRegister(0, 1);
    const auto start = Steady::now();
    station.pollOnce();
    const auto end = Steady::now();
    pass.push_back(micros(end - start));
    afterReport.push_back(micros(end - reported));
    state.PauseTiming();
    if (sim.holdingRegister(30) != 2) return state.SkipWithError("no final code");
    sim.setHoldingRegister(0, 0);
    station.pollOnce();  // trigger low: Ready
    state.ResumeTiming();
  }
  percentiles(state, "edge_pass", std::move(pass));
  percentiles(state, "after_report", std::move(afterReport));
}
BENCHMARK(BM_RisingEdgeToFinalCode)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
