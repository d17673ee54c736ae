// The HTTP transport of the WMS link: one JSON POST and its final answer.
//
// HttpPost owns one libcurl easy handle, kept between exchanges so connections are
// reused. It sends gzip as the accepted encoding and inflates a gzip answer itself,
// follows redirects within one time-out for the whole exchange, and takes the proxy
// from the environment (proxy_env.h). Every libcurl failure becomes an Error here and
// nowhere else. Used by one thread at a time (not thread-safe).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/metrics.h"

// The final response of an exchange.
struct HttpAnswer {
  long status = 0;
  std::string statusText;  // as "200 OK"; the reason phrase is filled in when none came
  std::string body;
};

class HttpPost {
 public:
  // Does not touch the network; libcurl is loaded and the handle made on the first post. An answer
  // longer than `maxAnswerBytes` (after gzip decoding) is refused. `link`, when not null, counts the connects
  // and failed connects and must outlive the transport.
  HttpPost(size_t maxAnswerBytes, LinkMetrics* link);
  ~HttpPost();
  HttpPost(const HttpPost&) = delete;
  HttpPost& operator=(const HttpPost&) = delete;

  // POSTs `body` as application/json to `url` and returns the final response,
  // following 301/302/303 (as GET) and 307/308 (as POST) up to ten in a row, all hops
  // within `timeout`. Only an answer whose body came whole is returned: one cut short
  // (its length or chunks not complete, a gzip stream ended early) fails with
  // "HTTP请求失败: <libcurl's text>" or "HTTP请求失败: gzip answer cut short" (LinkBroken),
  // one over the size limit with "HTTP请求失败: answer larger than N bytes" and one whose
  // gzip does not decode with "HTTP请求失败: gzip answer does not decode" (Malformed).
  // Errors when no final response came: checkReportUrl's for an unusable URL,
  // "HTTP请求失败: <libcurl's text>" (LinkBroken, TimedOut, Malformed, Config or Other
  // by the libcurl code), "HTTP请求失败: Maximum (10) redirects followed",
  // "HTTP请求失败: Operation timed out after <ms> milliseconds following redirects"
  // (TimedOut), "HTTP请求失败: failed to read the Location header of a redirect"
  // (Malformed), "HTTP请求失败: cannot create an HTTP client", "HTTP请求失败: cannot load
  // libcurl: …" (curl_library.h).
  [[nodiscard]] Result<HttpAnswer> post(const std::string& url, const std::string& body,
                                        std::chrono::milliseconds timeout);

  // libcurl's time for all hops of the latest exchange that reached libcurl; counted
  // only when the transport has a link to count for.
  [[nodiscard]] std::chrono::microseconds lastExchangeTime() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether reports can be sent to `url` at all, checked without any network access:
// "HTTP请求失败: unsupported protocol scheme \"…\"" for a missing scheme or one other than
// http/https, "HTTP请求失败: no host in request URL", "创建HTTP请求失败: parse …" for a URL
// that does not parse (all Config); "创建HTTP请求失败: cannot load libcurl: …" when libcurl
// cannot be loaded.
[[nodiscard]] Status checkReportUrl(const std::string& url);
