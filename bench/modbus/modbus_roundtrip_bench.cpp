// One FC3 trigger read round trip against the in-process device simulator, beside a
// raw loopback TCP exchange of the same sizes (12 bytes out, 11 back) served the same
// way (one thread per connection), in the same run. The target: the Modbus read takes
// at most 1.2 times the raw exchange.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "linesim/common/tcp_server.h"
#include "linesim/modbus/modbus_simulator.h"
#include "modbus/modbus_tcp.h"
#include "net/tcp_stream.h"
#include "station/modbus_device.h"

namespace {

using namespace std::chrono_literals;

// Request and reply sizes of one FC3 read of one register.
constexpr size_t kRequestSize = 12;
constexpr size_t kReplySize = 11;

void BM_RawLoopbackExchange(benchmark::State& state) {
  auto server = linesim::TcpServer::start([](int fd) {
    std::array<uint8_t, kRequestSize> in{};
    std::array<uint8_t, kReplySize> out{};
    while (linesim::readExactFd(fd, in)) {
      if (!linesim::writeAllFd(fd, out)) break;
    }
  });
  if (!server) return state.SkipWithError(server.error().message.c_str());
  auto stream = net::TcpStream::connect("127.0.0.1", (*server)->port(), 10s);
  if (!stream) return state.SkipWithError(stream.error().message.c_str());
  std::array<uint8_t, kRequestSize> request{};
  std::array<uint8_t, kReplySize> reply{};
  for (auto _ : state) {
    const auto deadline = net::deadlineIn(10s);
    if (!stream->writeAll(request, deadline) || !stream->readExact(reply, deadline)) {
      return state.SkipWithError("exchange failed");
    }
  }
}
BENCHMARK(BM_RawLoopbackExchange)->UseRealTime();

void BM_Fc3TriggerRead(benchmark::State& state) {
  auto sim = linesim::ModbusSimulator::start();
  if (!sim) return state.SkipWithError(sim.error().message.c_str());
  (*sim)->setHoldingRegister(0, 1);
  modbus::TcpTransport transport("127.0.0.1", (*sim)->port(), 1);
  if (!transport.connect()) return state.SkipWithError("connect failed");
  modbus::Client client(transport);
  for (auto _ : state) {
    auto values = client.readHoldingRegisters(0, 1);
    if (!values) return state.SkipWithError(values.error().message.c_str());
    benchmark::DoNotOptimize(values->data());
  }
  // The simulator records every request; keep its memory out of the next benchmark.
  (*sim)->clearRequests();
}
BENCHMARK(BM_Fc3TriggerRead)->UseRealTime();

// The station's whole trigger read: the request, the level and the throttled log line.
void BM_ModbusClientReadTrigger(benchmark::State& state) {
  auto sim = linesim::ModbusSimulator::start();
  if (!sim) return state.SkipWithError(sim.error().message.c_str());
  (*sim)->setHoldingRegister(0, 1);
  Config config;
  config.Modbus.Host = "127.0.0.1";
  config.Modbus.Port = (*sim)->port();
  config.Modbus.SlaveID = 1;
  config.Modbus.TriggerFunCode = 3;
  config.Modbus.TriggerValue = 1;
  Logger logger;
  logger.setLevel(LogLevel::Error);
  auto client = NewModbusClient(config, logger, Clock::real());
  if (!client->Connect()) return state.SkipWithError("connect failed");
  for (auto _ : state) {
    auto level = client->ReadTrigger();
    if (!level) return state.SkipWithError(level.error().message.c_str());
    benchmark::DoNotOptimize(*level);
  }
  (*sim)->clearRequests();
}
BENCHMARK(BM_ModbusClientReadTrigger)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
