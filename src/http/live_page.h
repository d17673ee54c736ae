// The live page of the picture service: GET /api/v1/live, its script /api/v1/live.js and
// its style /api/v1/live.css, all built into the binary (from src/http/live/).
//
// The page lists the containers newest first as they arrive over the event stream
// (event_stream_api.h), with their photos as thumbnails, a barcode search and the day's
// counts, all fetched from the service's own /api/ paths. Its Content-Security-Policy
// (kLivePagePolicy) lets it run its own script and reach its own origin, nothing else.
// Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "http/static_files.h"

namespace http {

inline constexpr std::string_view kLivePagePath = "/api/v1/live";
inline constexpr std::string_view kLiveScriptPath = "/api/v1/live.js";
inline constexpr std::string_view kLiveStylePath = "/api/v1/live.css";

// The picture service's page policy, widened by the page's own script, style and
// connections (the stream and the look-ups); still no inline script.
inline constexpr std::string_view kLivePagePolicy =
    "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The answer for one of the three paths (GET or HEAD; the body is left to the server for
// HEAD), nullopt for every other path.
[[nodiscard]] std::optional<StaticReply> livePage(const StaticRequest& request);

// The embedded files (generated from src/http/live/ at build time).
extern const std::string_view kLiveHtml;
extern const std::string_view kLiveScript;
extern const std::string_view kLiveStyle;

}  // namespace http
