// Request paths of the picture service turned into safe paths below its root.
//
// Pure functions, no I/O; thread-safe. cleanRequestPath() is the only way a request
// path reaches the file system: it decodes percent escapes once (percentDecode, also
// used to recognise the service's own paths), refuses what could
// name something other than a file below the root, and resolves "." and ".." lexically
// so the result never climbs above the root ("/../a" is "a").
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace http {

struct CleanPath {
  // Decoded, cleaned, "/"-separated and relative: "" for the root, else "a/b" without
  // a leading or trailing slash, empty, "." or ".." segment.
  std::string relative;
  // The request named a directory: it ended in "/", "/." or "/..", or is the root.
  bool trailingSlash = false;
};

// Reads `c` of a path being decoded (`escaped`: it came from a percent escape) and
// returns why it is refused, or nullptr to accept it.
using DecodedByteCheck = const char* (*)(char c, bool escaped);

// Decodes the percent escapes of `raw` once: every "%" must be followed by two hex
// digits, either case. `check`, when given, sees every decoded byte in order and ends
// decoding at the first one it refuses. Errors: "invalid percent escape", or the text
// `check` returned.
[[nodiscard]] Result<std::string> percentDecode(std::string_view raw, DecodedByteCheck check = nullptr);

// Cleans the path part of a request target (no query). Errors:
// "path does not start with /", "invalid percent escape", "encoded NUL in path",
// "encoded slash in path" (%2F), "backslash in path" (raw or %5C),
// "control character in path", "invalid UTF-8 in path" (overlong forms included).
[[nodiscard]] Result<CleanPath> cleanRequestPath(std::string_view rawPath);

// `relative` with every byte outside A-Z a-z 0-9 - . _ ~ and "/" percent-encoded, for
// links and Location headers. A space, "#", "%", "?" and ":" are all escaped.
[[nodiscard]] std::string escapeUrlPath(std::string_view relative);

}  // namespace http
