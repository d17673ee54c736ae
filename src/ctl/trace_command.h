// `scanbridgectl trace BARCODE [FILE] [--json] [--days N] [--limit N]`: what happened to
// the containers whose barcode contains BARCODE, read from the per-container event records
// under the log.directory of FILE (default config.json), for a machine whose picture
// service is off. The same look-up as GET /api/v1/events (events/event_query.h).
//
// One line per record on standard output, newest first:
//   2025-12-17 08:47:14.567  scanner  "ABC123"  wms=delivered attempts=1  photo=20251217/….jpg  latency=36.6ms
// (texts quoted as JSON, so nothing a barcode holds can upset a terminal; detail="…"
// follows when there is one); with --json the stored lines as they are. Notes (a clamped
// --days or --limit) and skipped lines go to standard error. Stateless.
#pragma once

#include <string_view>
#include <vector>

#include "core/clock.h"
#include "ctl/config_check.h"

// `args` are the words after "trace"; "today" is the local date of clock.now(). Status 0
// when records were found, 1 when none were (or the files could not be read; err says
// why), 2 for a usage error.
[[nodiscard]] CheckOutcome runTraceCommand(const std::vector<std::string_view>& args, Clock& clock);

inline constexpr std::string_view kTraceUsage =
    "       scanbridgectl trace BARCODE [FILE] [--json] [--days N] [--limit N]\n"
    "                                           what happened to the containers whose barcode\n"
    "                                           contains BARCODE, newest first\n";
