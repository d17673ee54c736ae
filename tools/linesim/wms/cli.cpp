// linesim wms: a WMS endpoint on loopback for commissioning a line. Answers every request
// with the given status and body and prints each request received; runs until SIGINT or
// SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "linesim/wms/wms_sim.h"

namespace {

constexpr const char* kUsage =
    "usage: linesim wms [--host 127.0.0.1] [--port 8090] [--status 200] [--body '{\"success\":true}']\n"
    "                   [--delay-ms 0] [--gzip] [--location URL]\n"
    "Answers every request as given and prints each request received. Stop with Ctrl-C.\n";

bool parseNumber(const char* text, long min, long max, long& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < min || value > max) return false;
  out = value;
  return true;
}

}  // namespace

int runWmsCli(int argc, char** argv) {
  std::string host = "127.0.0.1";
  long port = 8090;
  linesim::WmsAnswer answer;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    long number = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--gzip") {
      answer.gzip = true;
    } else if (arg == "--host" && hasValue) {
      host = argv[++i];
    } else if (arg == "--port" && hasValue && parseNumber(argv[i + 1], 0, 65535, port)) {
      ++i;
    } else if (arg == "--status" && hasValue && parseNumber(argv[i + 1], 100, 999, number)) {
      answer.status = static_cast<int>(number);
      ++i;
    } else if (arg == "--body" && hasValue) {
      answer.body = argv[++i];
    } else if (arg == "--delay-ms" && hasValue && parseNumber(argv[i + 1], 0, 3600000, number)) {
      answer.delay = std::chrono::milliseconds(number);
      ++i;
    } else if (arg == "--location" && hasValue) {
      answer.location = argv[++i];
    } else {
      std::fprintf(stderr, "linesim wms: bad argument %s\n%s", argv[i], kUsage);
      return 2;
    }
  }

  // Block the stop signals before any thread starts so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto started = linesim::WmsSimulator::start(static_cast<uint16_t>(port), host);
  if (!started) {
    std::fprintf(stderr, "linesim wms: %s\n", started.error().message.c_str());
    return 1;
  }
  auto& sim = **started;
  sim.setDefault(answer);
  sim.onRequest([](const linesim::WmsRequest& request) {
    std::string text = fmt::format("{} {}\n", request.method, request.target);
    for (const auto& [key, value] : request.headers) text += fmt::format("{}: {}\n", key, value);
    text += fmt::format("\n{}\n\n", request.body);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  });
  std::printf("linesim wms listening on %s, answering %d %s\n", sim.url("/").c_str(), answer.status,
              answer.body.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  sim.stop();
  return 0;
}
