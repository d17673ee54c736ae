// linesim wms: a WMS endpoint on loopback for commissioning a line. Answers every request
// with the given status and body and prints each request received; runs until SIGINT or
// SIGTERM.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "linesim/common/console.h"
#include "linesim/wms/wms_sim.h"

namespace {

constexpr const char* kUsage =
    "usage: linesim wms [--host 127.0.0.1] [--port 8090] [--status 200] [--body '{\"success\":true}']\n"
    "                   [--delay-ms 0] [--gzip] [--location URL]\n"
    "Answers every request as given and prints each request received. Stop with Ctrl-C.\n";

}  // namespace

int runWmsCli(int argc, char** argv) {
  std::string host = "127.0.0.1";
  long long port = 8090, status = 200, delayMs = 0;
  linesim::WmsAnswer answer;
  for (linesim::ArgReader args(argc, argv); args.next();) {
    if (args.help()) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (args.is("--gzip")) {
      answer.gzip = true;
    } else if (args.value("--host", host) || args.number("--port", 0, 65535, port) ||
               args.number("--status", 100, 999, status) || args.value("--body", answer.body) ||
               args.number("--delay-ms", 0, 3600000, delayMs) || args.value("--location", answer.location)) {
      continue;
    } else {
      std::fputs(fmt::format("linesim wms: bad argument {}\n{}", args.arg(), kUsage).c_str(), stderr);
      return 2;
    }
  }
  answer.status = static_cast<int>(status);
  answer.delay = std::chrono::milliseconds(delayMs);

  // Before any thread starts, so that only the wait below sees them.
  linesim::StopSignals stopSignals;
  auto started = linesim::WmsSimulator::start(static_cast<uint16_t>(port), host);
  if (!started) return linesim::startFailed("wms", started.error().message);
  auto& sim = **started;
  sim.setDefault(answer);
  linesim::Console console;
  sim.onRequest([&console](const linesim::WmsRequest& request) {
    std::string text = fmt::format("{} {}\n", request.method, request.target);
    for (const auto& [key, value] : request.headers) text += fmt::format("{}: {}\n", key, value);
    text += fmt::format("\n{}\n", request.body);
    console.say(text);
  });
  console.say(fmt::format("linesim wms listening on {}, answering {} {}", sim.url("/"), answer.status, answer.body));
  stopSignals.wait();
  sim.stop();
  return 0;
}
