// The process's limit of open descriptors, sized for the picture service.
//
// Each connection of the picture service may hold two descriptors (its socket and the
// file it sends); the station needs a margin of its own beside them (journal, WMS,
// camera, devices, logs and their rotation). raiseDescriptorLimit() raises the soft
// limit toward the hard one once, at start-up, before any thread is started, and says
// how many connections fit; the picture service then caps itself there, so that a full
// house of clients never makes the station's own files fail with EMFILE.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error.h"

// Descriptors kept for the station beside the picture service's connections.
inline constexpr uint64_t kStationDescriptors = 256;
// A connection's socket and the one file it may be sending.
inline constexpr uint64_t kDescriptorsPerConnection = 2;
// How getrlimit spells "no limit" here, so that plans can be computed without it.
inline constexpr uint64_t kNoDescriptorLimit = UINT64_MAX;

struct DescriptorPlan {
  uint64_t soft = 0;  // the soft limit to have: never below the current one
  uint64_t hard = 0;  // kNoDescriptorLimit when unlimited
  size_t connections = 0;  // connections that fit, at most the ones wanted
};

// Pure: the soft limit for `wantedConnections` under the current `soft` and `hard`
// limits (the hard one is never exceeded), and the connections that fit in it.
[[nodiscard]] DescriptorPlan planDescriptors(size_t wantedConnections, uint64_t soft, uint64_t hard);

// Reads the limits, raises the soft one as planned and returns what the process got
// (when raising is refused, the plan under the unchanged limit). Error: "getrlimit:
// <cause>". Call from the main thread at start-up only.
[[nodiscard]] Result<DescriptorPlan> raiseDescriptorLimit(size_t wantedConnections);
