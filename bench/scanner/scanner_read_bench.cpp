// One barcode read (the command out, a 12-byte reply in) against the in-process scanner
// simulator, beside a raw loopback TCP exchange of the same sizes served the same way
// (one thread per connection), in the same run. The target: the read takes at most 1.2
// times the raw exchange.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>

#include "linesim/common/tcp_server.h"
#include "linesim/scanner/scanner_simulator.h"
#include "net/tcp_stream.h"
#include "station/scanner_device.h"

namespace {

using namespace std::chrono_literals;

const std::string kCommand = "T";
const std::string kReply = "BOX-0000042$";  // 12 bytes, delimiter included
static_assert(sizeof("BOX-0000042$") - 1 == 12);

void BM_RawLoopbackExchange(benchmark::State& state) {
  auto server = linesim::TcpServer::start([](int fd) {
    std::array<uint8_t, 1> in{};
    while (linesim::readExactFd(fd, in)) {
      if (!linesim::writeAllFd(fd, std::span(reinterpret_cast<const uint8_t*>(kReply.data()), kReply.size()))) break;
    }
  });
  if (!server) return state.SkipWithError(server.error().message.c_str());
  auto stream = net::TcpStream::connect("127.0.0.1", (*server)->port(), 10s);
  if (!stream) return state.SkipWithError(stream.error().message.c_str());
  std::array<uint8_t, 12> reply{};
  for (auto _ : state) {
    const auto deadline = net::deadlineIn(10s);
    if (!stream->writeAll(kCommand, deadline) || !stream->readExact(reply, deadline)) {
      return state.SkipWithError("exchange failed");
    }
  }
}
BENCHMARK(BM_RawLoopbackExchange)->UseRealTime();

// The client's whole ReadBarcode at log level `level` (Error: no line is formatted;
// Info: the send and reply lines are formatted and handed to a sink that drops them).
void readBarcode(benchmark::State& state, LogLevel level) {
  linesim::ScannerSimulator::Options options;
  options.command = kCommand;
  options.fallbackReply = kReply;
  auto sim = linesim::ScannerSimulator::start(options);
  if (!sim) return state.SkipWithError(sim.error().message.c_str());
  Config config;
  config.Scanner.ScannerHost = "127.0.0.1";
  config.Scanner.ScannerPort = (*sim)->port();
  config.Scanner.BarcodeCommand = kCommand;
  config.Scanner.BarcodeDelimiter = "$";
  config.Scanner.ReadTimeoutSeconds = 10;
  struct Discard final : LogSink {
    Status write(std::string_view) override { return {}; }
  };
  Logger logger;
  logger.setOutput(std::make_shared<Discard>());
  logger.setLevel(level);
  ScannerClient client(config, logger, Clock::real());
  if (auto ok = client.ConnectScanner(); !ok) return state.SkipWithError(ok.error().message.c_str());
  for (auto _ : state) {
    auto barcode = client.ReadBarcode();
    if (!barcode) return state.SkipWithError(barcode.error().message.c_str());
    benchmark::DoNotOptimize(barcode->data());
  }
  // The simulator records every byte; keep its memory out of the next benchmark.
  (*sim)->clearReceived();
}

void BM_ScannerReadBarcode(benchmark::State& state) { readBarcode(state, LogLevel::Error); }
BENCHMARK(BM_ScannerReadBarcode)->UseRealTime();

void BM_ScannerReadBarcodeLogged(benchmark::State& state) { readBarcode(state, LogLevel::Info); }
BENCHMARK(BM_ScannerReadBarcodeLogged)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
