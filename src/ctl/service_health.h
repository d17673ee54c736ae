// What only the running service knows about its journal: the reports it holds in memory
// because the journal could not take them. No file shows them (the disk that refused them
// may be full), so scanbridgectl asks the service's own health check, GET /healthz on the
// metrics listener (metrics.enabled), whose "backlog" carries the figure as "held".
// Stateless; one short-lived loopback or management-network connection per call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/config.h"
#include "core/error.h"

// The number of reports the service configured by `config` holds in memory, as its
// /healthz says. Errors: "metrics.enabled is false", "no answer from <host:port>: <cause>",
// "unexpected answer from <host:port>: <what>".
[[nodiscard]] Result<int64_t> heldInRunningService(const Config& config,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(2));

// The line `journal status` prints: "held in memory: <n>\n", or "held in memory: unknown
// (<why>)\n" when the service cannot be asked.
[[nodiscard]] std::string heldInMemoryLine(const Config& config);
