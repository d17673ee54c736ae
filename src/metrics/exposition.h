// What a scrape and a health check show: the service's metrics (core/metrics.h) as the
// Prometheus text exposition format, and the health verdict with its JSON body.
//
// The counters stay plain atomics owned by the parts that count; a MetricsCollector is
// a prometheus-cpp Collectable that turns them into metric families when asked, and the
// library's TextSerializer writes the text. Only links the configuration uses are shown
// (an unused camera would otherwise look like a link that is down), and a link's up
// gauge only once the link was used (kLinkUnknown): right after a start nothing is known
// about a quiet link, and showing it as down would raise a false alarm.
//
// Thread-safety: scrapeText and checkHealth read atomics (after Sources::refresh) and may
// run on any thread while the station counts; the referenced objects must outlive the sources.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "core/metrics.h"
#include "log/logger.h"

namespace metrics {

struct Sources {
  const Metrics& metrics;
  const Logger& logger;
  Clock& clock;
  std::string version;
  std::string protocol;
  std::array<bool, kLinkCount> linksInUse{};
  // Whether the station writes handshake codes / reads a box counter: their series are
  // exported only then.
  bool handshake = false;
  bool boxCounter = false;
  // The station is stalled when its last completed pass is older than this.
  std::chrono::nanoseconds stallLimit{};
  // Taken for the last pass until the station has marked one.
  Clock::MonoTime started{};
  // Called before each scrape and health check to bring gauges that follow files (the
  // journal's) up to date; may be empty. Runs on the listener's thread.
  std::function<void()> refresh;
};

// The links a configuration uses: the trigger device and the WMS always; the scanner in
// "scanner" mode; the camera when the scanner station or the picture service may shoot.
[[nodiscard]] std::array<bool, kLinkCount> linksInUse(const Config& config);

// Every series, with HELP and TYPE lines, in text format 0.0.4.
[[nodiscard]] std::string scrapeText(const Sources& sources);

struct Health {
  int status = 200;  // 200 while the station makes progress, 503 when it is stalled
  std::string body;  // JSON: status, links up (null before first use), last event, last pass age, limit, backlog
};
[[nodiscard]] Health checkHealth(const Sources& sources);

}  // namespace metrics
