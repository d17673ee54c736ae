// How long one pass of the station loop can legitimately take, from the configuration:
// the bound beyond which the health check calls the station stalled.
//
// A pass is at most: connecting its links (each up to its connect time-out), reading
// the trigger (a request time-out), the event (barcode reads with their retries and
// pauses, a photo with its attempts and file wait, the HTTP shot API's running and waiting
// shots ahead of it, ten WMS attempts with their pauses) and the longest pause that ends a
// pass. Settings outside sensible ranges are clamped, so the sum cannot overflow. A
// fixed slack of 30 seconds covers scheduling and disk.
#pragma once

#include <chrono>

#include "core/config.h"
#include "wms/wms_client.h"

inline constexpr std::chrono::seconds kStationPassSlack{30};

[[nodiscard]] std::chrono::nanoseconds longestStationPass(const Config& config, const WMSClientOptions& wms = {});
