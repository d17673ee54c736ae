// Static files of the picture archive: what one GET or HEAD below the root answers.
//
// serveStatic() maps a request to a reply record (status, headers, and a generated
// page or an open file with the byte ranges to send); the HTTP server turns the record
// into the wire response, sending file bytes straight from the descriptor. Paths are
// cleaned by cleanRequestPath() and opened so that neither ".." nor a symbolic link can
// reach outside the root. The header parsers are pure functions. All thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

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

// Body layout of a multipart/byteranges reply: text pieces and file ranges in order.
struct BodyPiece {
  std::string text;  // sent when `file` is false
  bool file = false;
  ByteRange range;
};
[[nodiscard]] std::vector<BodyPiece> multipartBody(const std::vector<ByteRange>& ranges, uint64_t size,
                                                   std::string_view boundary, std::string_view type);

struct StaticRequest {
  std::string_view method;    // "GET" or "HEAD"; the caller answers other methods
  std::string_view rawPath;   // as received, percent escapes included
  std::string_view rawQuery;  // after "?", kept on redirects; empty when none
  Conditionals headers;
};

struct StaticReply {
  int status = 200;
  HeaderList headers;
  std::string body;  // the page to send when `file` is -1
  int file = -1;     // an open file that the caller now owns and must close
  uint64_t fileSize = 0;
  std::vector<ByteRange> ranges;  // of `file`: one (200/206) or several (multipart, `boundary` set)
  std::string boundary;
  std::string partType;
};

// Answers one GET or HEAD below `root` (absolute). Statuses: 200, 206, 301 (directory
// without its slash, or a file with one; query kept), 304, 400 (a path cleanRequestPath
// refuses), 403 (permission), 404, 412, 416, 500 (another I/O error).
[[nodiscard]] StaticReply serveStatic(const std::string& root, const StaticRequest& request);

}  // namespace http
