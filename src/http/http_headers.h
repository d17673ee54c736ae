// The request and answer header rules of the picture service: byte ranges, conditional
// requests, HTTP dates and content types.
//
// Pure functions over header texts and file facts (size, modification time); no I/O.
// serveStatic() (static_files.h) combines them into a reply. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// What a Range header asks of a file of `size` bytes. Whole: no header, another unit,
// a malformed one, or ranges adding up to more than the file (sent whole instead);
// Partial: the satisfiable ranges in request order; Unsatisfiable: none fits (416).
enum class RangeKind { Whole, Partial, Unsatisfiable };
struct RangePlan {
  RangeKind kind = RangeKind::Whole;
  std::vector<ByteRange> ranges;
};
[[nodiscard]] RangePlan planRanges(std::string_view rangeHeader, uint64_t size);

// HTTP dates (IMF-fixdate, RFC 850 and asctime forms) as Unix seconds; nullopt when malformed.
[[nodiscard]] std::optional<int64_t> parseHttpDate(std::string_view text);
// "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string formatHttpDate(int64_t unixSeconds);

// Content type by extension, letter case ignored (".jpg" is image/jpeg); otherwise
// application/octet-stream.
[[nodiscard]] std::string_view contentTypeFor(std::string_view fileName);

// The request headers that decide the reply (empty when absent).
struct Conditionals {
  std::string ifMatch, ifNoneMatch, ifModifiedSince, ifUnmodifiedSince, ifRange, range;
};
// Files carry no entity tag, so only "*" matches one. Order: If-Match / If-Unmodified-Since
// (Failed, 412), then If-None-Match / If-Modified-Since (NotModified, 304).
enum class Precondition { Proceed, NotModified, Failed };
[[nodiscard]] Precondition checkPreconditions(const Conditionals& headers, int64_t mtime);
// Whether an If-Range value (empty: absent) lets the Range header apply.
[[nodiscard]] bool ifRangeAllows(std::string_view ifRange, int64_t mtime);

}  // namespace http
