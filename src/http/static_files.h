// Static files of the picture archive: what one GET or HEAD below the root answers.
//
// serveStatic() maps a request to a reply record (status, headers, and a generated
// page or an open file with the byte ranges to send); the HTTP server turns the record
// into the wire response, sending file bytes straight from the descriptor. Paths are
// cleaned by cleanRequestPath() and opened so that neither ".." nor a symbolic link can
// reach outside the root; the header rules are those of http_headers.h. All thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_headers.h"

namespace http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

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
