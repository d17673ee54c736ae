/*
 * Compares the decoded request path with three fixed names and copies the matching embedded text
 * into a reply, with the same protective and caching headers for page, script and style.
 */
#include "http/live_page.h"

#include <string>

#include "http/path_clean.h"

namespace http {

std::optional<StaticReply> livePage(const StaticRequest& request) {
  // Comparing after decoding lets "/api/v1/liv%65" match too, since %65 is "e".
  const auto path = percentDecode(request.rawPath);
  // A malformed escape such as "%zz" ends like an unknown path; no error reply is made here.
  if (!path) return std::nullopt;
  std::string_view body;
  std::string_view type;
  if (*path == kLivePagePath) {
    body = kLiveHtml;
    type = "text/html; charset=utf-8";
  } else if (*path == kLiveScriptPath) {
    body = kLiveScript;
    type = "text/javascript; charset=utf-8";
  } else if (*path == kLiveStylePath) {
    body = kLiveStyle;
    type = "text/css; charset=utf-8";
  } else {
    return std::nullopt;
  }
  StaticReply reply;
  reply.body = std::string(body);
  reply.headers.emplace_back("Content-Type", std::string(type));
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.headers.emplace_back("Content-Security-Policy", std::string(kLivePagePolicy));
  // The page comes with the binary: after an update the browser asks again.
  reply.headers.emplace_back("Cache-Control", "no-cache");
  return reply;
}

}  // namespace http
