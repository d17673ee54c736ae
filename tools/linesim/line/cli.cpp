// linesim line: plays every device of a service configuration and a box every interval.
//
//   linesim line [--config config.json] [--every 3s] [--boxes N] [--hold 200ms] [--ack-timeout 30s]
//
// Prints one line per box and a summary at the end (after N boxes, or on Ctrl-C/SIGTERM;
// a second Ctrl-C skips the wait for outstanding reports). Exit status 0 when every box
// was reported exactly once (and, with the handshake, answered), 1 otherwise, 2 on bad
// arguments or a configuration the line cannot play.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "core/config.h"
#include "linesim/common/console.h"
#include "linesim/line/line.h"

namespace {

constexpr const char* kUsage =
    "usage: linesim line [--config config.json] [--every 3s] [--boxes N] [--hold 200ms] [--ack-timeout 30s]\n"
    "Plays the devices and the WMS that the service's configuration names, on their loopback\n"
    "addresses, and sends a box every interval (3s, 500ms, 1.5s). Runs until N boxes are done or\n"
    "Ctrl-C, then prints a summary; exit status 1 when a report is missing or duplicated, or a\n"
    "box got no handshake code.\n"
    "--hold: how long each trigger stays up (default two poll intervals). With a handshake\n"
    "configured (s7.ack_byte, modbus.ack_register, scanner.ack_register) it is the least: the\n"
    "trigger stays up until the station writes a final code, or --ack-timeout passes (default:\n"
    "worked out from the configuration's read, photo and report bounds).\n";

// "3s", "1.5s", "500ms" or a plain number of seconds.
bool parseInterval(std::string_view text, std::chrono::milliseconds& out) {
  double scale = 1000;
  if (text.ends_with("ms")) {
    scale = 1;
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
  }
  const std::string number(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(number.c_str(), &end);
  if (number.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value <= 0 || value * scale > 86400e3) {
    return false;
  }
  out = std::chrono::milliseconds(std::llround(value * scale));
  return out.count() > 0;
}

}  // namespace

int runLineCli(int argc, char** argv) {
  std::string configPath = "config.json";
  linesim::LineOptions options;
  for (linesim::ArgReader args(argc, argv); args.next();) {
    long long boxes = 0;
    if (args.help()) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (args.value("--config", configPath)) {
      continue;
    } else if (args.value("--every", [&](const char* text) { return parseInterval(text, options.every); })) {
      continue;
    } else if (args.value("--hold", [&](const char* text) {
                 std::chrono::milliseconds hold{};
                 if (!parseInterval(text, hold)) return false;
                 options.hold = hold;
                 return true;
               })) {
      continue;
    } else if (args.value("--ack-timeout", [&](const char* text) {
                 std::chrono::milliseconds wait{};
                 if (!parseInterval(text, wait)) return false;
                 options.answerWait = wait;
                 return true;
               })) {
      continue;
    } else if (std::string boxesText; args.value("--boxes", boxesText)) {
      if (!linesim::parseNumber(boxesText, boxes, 1, 1000000)) {
        std::fprintf(stderr, "linesim line: --boxes takes a number from 1 to 1000000\n%s", kUsage);
        return 2;
      }
      options.boxes = static_cast<size_t>(boxes);
    } else {
      std::fprintf(stderr, "linesim line: bad argument %s\n%s", std::string(args.arg()).c_str(), kUsage);
      return 2;
    }
  }
  auto config = loadConfig(configPath);
  if (!config) {
    std::fprintf(stderr, "linesim line: %s: %s\n", configPath.c_str(), config.error().message.c_str());
    return 2;
  }
  options.config = std::move(*config);

  // Before any thread starts, so that only the waiter below sees them.
  linesim::StopSignals stopSignals;
  auto line = linesim::Line::start(std::move(options));
  if (!line) {
    std::fprintf(stderr, "linesim line: %s\n", line.error().message.c_str());
    return 2;
  }
  std::atomic<bool> done{false};
  std::thread signals([&] {
    while (!done.load()) {
      if (stopSignals.poll()) (*line)->stop();
    }
  });
  const linesim::LineSummary summary = (*line)->run();
  done = true;
  signals.join();
  return summary.failed() ? 1 : 0;
}
