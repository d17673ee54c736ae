// One trigger read (a 2-byte data-block read: 31-byte request, 27-byte reply) against the
// PLC simulator, beside a raw loopback TCP exchange of the same sizes in the same run.
// The S7 round trip should stay within 1.2x of the raw one.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "linesim/common/tcp_server.h"
#include "linesim/s7/s7_plc_simulator.h"
#include "net/tcp_stream.h"
#include "s7/s7_client.h"

namespace {

using namespace std::chrono_literals;

// Simulator, connection and client are built before the loop, so the measured time holds only
// readDB round trips on one open connection.
void BM_S7TriggerRead(benchmark::State& state) {
  auto sim = linesim::S7PlcSimulator::start();
  if (!sim) {
    state.SkipWithError(sim.error().message.c_str());
    return;
  }
  (*sim)->setRecording(false);
  (*sim)->addDataBlock(1, 64);
  (*sim)->setBytes(1, 0, std::array<uint8_t, 2>{0x00, 0x01});
  s7::ClientOptions options;
  // Far longer than a run, to keep idle handling out of the measurement.
  options.idleTimeout = 1h;
  auto transport = std::make_shared<s7::Transport>("127.0.0.1", (*sim)->port(), 0, 1, options);
  if (auto ok = transport->connect(); !ok) {
    state.SkipWithError(ok.error().message.c_str());
    return;
  }
  s7::Client client(transport);
  std::array<uint8_t, 2> trigger{};
  for (auto _ : state) {
    if (auto ok = client.readDB(1, 0, trigger); !ok) {
      state.SkipWithError(ok.error().message.c_str());
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      break;
    }
    benchmark::DoNotOptimize(trigger);
  }
}
// Wall time is what counts, since the thread mostly waits for a reply made on another thread.
BENCHMARK(BM_S7TriggerRead)->UseRealTime();

void BM_RawEchoSameSizes(benchmark::State& state) {
  auto server = linesim::TcpServer::start([](int fd) {
    std::array<uint8_t, 31> request{};
    std::array<uint8_t, 27> reply{};
    // Nothing but the byte count delimits a request, so both sides must agree on 31 and 27; a
    // server expecting 32 would wait for more while the client waits for its reply.
    while (linesim::readExactFd(fd, request) && linesim::writeAllFd(fd, reply)) {
    }
  });
  if (!server) {
    state.SkipWithError(server.error().message.c_str());
    return;
  }
  auto stream = net::TcpStream::connect("127.0.0.1", (*server)->port(), 10s);
  if (!stream) {
    state.SkipWithError(stream.error().message.c_str());
    return;
  }
  std::array<uint8_t, 31> request{};
  std::array<uint8_t, 27> reply{};
  for (auto _ : state) {
    // One deadline covers the write and the read, and is renewed each round so that a long run
    // does not use it up.
    const auto deadline = net::deadlineIn(10s);
    if (!stream->writeAll(request, deadline) || !stream->readExact(reply, deadline)) {
      state.SkipWithError("raw exchange failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  (void)stream->close();
}
BENCHMARK(BM_RawEchoSameSizes)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
