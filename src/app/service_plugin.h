// The narrow seam between the service and the two optional parts it loads as plugins:
// the HTTP picture service (lib/scanbridge/http.so) and the metrics listener
// (lib/scanbridge/metrics.so). Each is a shared object that main opens with dlopen only
// when the configuration enables it, so a station without them never maps
// libmicrohttpd, prometheus-cpp or what they link.
//
// A plugin exports one C-named entry point, taking the arguments below and handing back
// a RunningService. A plugin holds only its own module's code: what it uses of core, log
// and the other shared modules is the executable's own (which exports its symbols), so
// there is one logger, one clock and one copy of every global in the process.
// The executable and its plugins come from one build: the layouts below are not a
// stable interface between builds.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "core/metrics.h"
#include "events/event_stream.h"
#include "log/logger.h"

// A service started by a plugin; destroying it stops the service.
class RunningService {
 public:
  virtual ~RunningService() = default;
};

// A plugin's RunningService: the server object it started, destroyed with it.
template <typename Server>
class OwnedService final : public RunningService {
 public:
  explicit OwnedService(std::unique_ptr<Server> server) : server_(std::move(server)) {}

 private:
  std::unique_ptr<Server> server_;
};

// The picture service's start: StartHttpServer with these arguments.
struct HttpPluginArgs {
  const Config& config;
  Logger& logger;
  // Takes one picture on demand (the one camera client's shotOnRequest).
  std::function<Result<std::string>(const std::function<bool()>& stillWanted)> shot;
  size_t maxConnections;
  Clock& clock;
  // The live stream of the event records, published to by the service's EventLog.
  EventStream* events = nullptr;
};
inline constexpr const char* kHttpPluginName = "http";
inline constexpr const char* kHttpPluginEntry = "scanbridgeStartHttpServer";
using HttpPluginEntry = void (*)(const HttpPluginArgs& args, std::unique_ptr<RunningService>& started);

// The metrics listener's start: startMetricsServer with these sources.
struct MetricsPluginArgs {
  const Config& config;
  Logger& logger;
  const Metrics& metrics;
  Clock& clock;
  std::string version;
  std::chrono::nanoseconds stallLimit;
  Clock::MonoTime started;
  std::function<void()> refresh;
};
inline constexpr const char* kMetricsPluginName = "metrics";
inline constexpr const char* kMetricsPluginEntry = "scanbridgeStartMetricsServer";
using MetricsPluginEntry = void (*)(const MetricsPluginArgs& args, std::unique_ptr<RunningService>& started);
