// What main builds once and every station shares.
//
// A station receives the process's configuration, logger, clock, WMS reporter, the
// one camera client and the metrics in one StationContext instead of building or looking them up
// itself; main is the only place that makes the real ones, tests hand in fakes.
// Everything referenced must outlive the station (main keeps them for the life of the
// process).
#pragma once

#include <functional>
#include <string_view>

#include "camera/camera_client.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/metrics.h"
#include "core/stop_signal.h"
#include "events/event_log.h"
#include "log/logger.h"
#include "wms/report.h"

// How a station hands a barcode to the WMS side. Production passes a function that
// calls reportToWMS with the process's WMSClient; tests record the calls. `trigger` is
// the container's trigger time (kept with a journaled report). Returns when the report is
// done or given up, with what became of it.
using ReportFn =
    std::function<ReportResult(std::string_view barcode, std::string_view pictureUrl, Clock::WallTime trigger)>;

struct StationContext {
  const Config& config;
  Logger& logger;
  Clock& clock;
  ReportFn report;
  // Where the station counts its work (core/metrics.h). Always present: main builds
  // the counters whether or not anyone serves them.
  Metrics& metrics;
  // The process-wide camera client, shared with the HTTP shot API; null when the
  // station has none (tests of stations that take no photo).
  CameraClient* camera = nullptr;
  // Where each rising edge handled becomes an event record; null: nothing is recorded.
  EventLog* events = nullptr;
  // The service's stop: the station's loop ends at its next pass boundary once it is
  // requested, and its pauses end at once. Null: the loop runs for ever.
  StopSignal* stop = nullptr;
};
