// The per-container event record: one JSON line per container a station handled, written
// to <log.directory>/events/YYYYMMDD.jsonl (local date of the line's writing), so people
// can ask "what happened to container X" without reading the log.
//
// A line looks like
//   {"trigger":1765961234567,"time":"2025-12-17 08:47:14.567","station":"scanner",
//    "locCode":"LINE-01","barcode":"ABC123","photo":"20251217/20251217-084714.jpg",
//    "shot":"taken","wms":"delivered","attempts":1,"detail":"","latencyMs":36.612,
//    "stationMs":0.512}
// "trigger" is the trigger's wall time in milliseconds since the epoch and "time" the same
// in local time (here UTC) for people. With the PLC handshake on, a container's line adds
// "ackCode" (the final code written) and "ackWritten"; a "missed" line (wms "missed") adds
// "boxCounter", "boxCounterBefore" and "missed". "redelivery" lines (wms "redelivered" or "rejected") refer to
// the same container by barcode and trigger. Unknown members are ignored on reading, so
// later versions may add some. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "log/event_directory.h"  // eventsDirectory(): where the day files live

// What became of the station's photo.
enum class ShotOutcome {
  Off,     // no camera at this station: "off"
  Taken,   // archived, `photo` names it: "taken"
  Failed,  // asked for and not archived, `detail` may say why: "failed"
};

// What became of the report to the WMS.
enum class WmsOutcome {
  Delivered,    // accepted on attempt `attempts`: "delivered"
  Journaled,    // given up after `attempts`, appended to the undelivered journal: "journaled"
  Held,         // given up, and the journal could not take it: kept in memory: "held"
  NotSent,      // no valid barcode was read; `detail` says why: "not_sent"
  Redelivered,  // a journaled report delivered later by the redelivery: "redelivered"
  Rejected,     // a journaled report the WMS refused for good: "rejected"
  Missed,       // boxes the PLC's box counter counted past the station: "missed"
};

struct EventRecord {
  int64_t triggerMs = 0;      // wall time of the trigger, ms since the epoch
  std::string station;        // "s7", "modbus" or "scanner"
  std::string locCode;        // wms.loc_code
  std::string barcode;        // as read; empty when none was read
  std::string photo;          // the archived photo's path relative to the archive, or empty
  ShotOutcome shot = ShotOutcome::Off;
  WmsOutcome wms = WmsOutcome::NotSent;
  int attempts = 0;           // WMS attempts made (0 when not sent)
  std::string detail;         // the last error or reason, empty when all went well
  double latencyMs = 0;       // trigger to the report's end (to the later delivery for redelivery lines)
  double stationMs = 0;       // the station's own share: latency minus device, camera and WMS waits
  // With the PLC handshake on: the final code written for this container (-1: none, and
  // then neither member is written), and whether the write succeeded.
  int ackCode = -1;
  bool ackWritten = false;
  // A "missed" line: the box counter at this trigger and at the one before, and the boxes
  // between them that the station never saw (-1, -1, 0 on other lines, which omit them).
  int64_t boxCounter = -1;
  int64_t boxCounterBefore = -1;
  int64_t missed = 0;
};

[[nodiscard]] std::string_view shotOutcomeName(ShotOutcome outcome);
[[nodiscard]] std::string_view wmsOutcomeName(WmsOutcome outcome);

// The longest line read back whole; longer lines are skipped by readers.
inline constexpr size_t kMaxEventLine = 16 * 1024;
// The longest barcode and detail texts written (cut at a character boundary).
inline constexpr size_t kMaxEventText = 1024;

// The record as one JSON line ending in a line feed (text escaped as every JSON text of the
// service, core/json_string.h; barcode and detail cut to kMaxEventText bytes).
[[nodiscard]] std::string eventLine(const EventRecord& record);

// A line read back (with or without its line feed). Errors: "not JSON: <cause>", "not a JSON
// object", "<member> is missing or has the wrong type" (trigger, station, barcode and wms are
// required; the others default), "unknown <member> <value>" for an outcome name.
[[nodiscard]] Result<EventRecord> parseEventLine(std::string_view line);

// The day file's name for `when` in local time: "YYYYMMDD.jsonl".
[[nodiscard]] std::string eventFileName(Clock::WallTime when);
// Milliseconds since the epoch of `when`.
[[nodiscard]] int64_t epochMillis(Clock::WallTime when);
// Whole seconds since the epoch at or before `ms` milliseconds since the epoch; any value,
// a hand-edited trigger included, without overflow.
[[nodiscard]] std::time_t floorEpochSeconds(int64_t ms);
// The trigger time `triggerMs` (ms since the epoch) as people read it: local
// "YYYY-MM-DD hh:mm:ss.mmm", the "time" member of a stored line. Any value is safe.
[[nodiscard]] std::string triggerTimeText(int64_t triggerMs);
