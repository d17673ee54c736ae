// GET /api/v1/events: the per-container event records looked up over HTTP.
//
//   /api/v1/events?barcode=TEXT[&days=N][&limit=N]   records whose barcode contains TEXT
//   /api/v1/events?since=TIME[&limit=N]              records triggered at or after TIME
//
// (events/event_query.h says what the parameters mean, how they default and clamp.) The
// answer is application/json, never cached:
//   {"records":[<stored lines>],"days":N,"limit":N,"notes":[…],"skipped":K}
// with the records exactly as stored (they are JSON objects already); 400 {"error":…}
// for a malformed parameter, 500 {"error":…} when the files cannot be read, 405 for a
// method other than GET and HEAD. The look-up runs on the HTTP thread that asked, never
// on a station's. An EventsApi holds a reference to the Clock, which must outlive it;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "events/event_query.h"

namespace http {

inline constexpr std::string_view kEventsPath = "/api/v1/events";

// An answer of one of the service's own paths.
struct ApiAnswer {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The parameters barcode, days, limit and since of a raw query string ("a=1&b=2", without
// "?"), percent escapes decoded and "+" read as a space; others are ignored, and of a
// repeated one the first counts. Error: "<name>: invalid percent escape".
[[nodiscard]] Result<EventQueryText> parseEventsQuery(std::string_view rawQuery);

class EventsApi {
 public:
  // `eventsDir` is eventsDirectory(log.directory); `keepDays` is events.keep_days.
  EventsApi(std::string eventsDir, int64_t keepDays, Clock& clock);

  // The answer when `rawTarget` (path and query as received) names kEventsPath; nothing
  // for every other path.
  [[nodiscard]] std::optional<ApiAnswer> route(std::string_view method, std::string_view rawTarget) const;

  // The answer to GET `rawQuery`.
  [[nodiscard]] ApiAnswer answer(std::string_view rawQuery) const;

 private:
  std::string eventsDir_;
  int64_t keepDays_;
  Clock& clock_;
};

}  // namespace http
