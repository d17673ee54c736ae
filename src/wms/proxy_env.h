// Choice of the HTTP proxy for a WMS request from the standard environment variables.
//
// libcurl reads only the lower-case http_proxy (the upper-case form is ignored for CGI
// safety), so the WMS client decides itself and hands libcurl the result. Pure function
// over an environment lookup; thread-safe as long as the lookup is.
#pragma once

#include <functional>
#include <string>
#include <string_view>

struct ProxyChoice {
  // Proxy URL for the request; empty means a direct connection.
  std::string proxy;
  // Hosts that bypass the proxy (comma-separated, "*" for all), as libcurl's NOPROXY.
  std::string noProxy;
};

using EnvLookup = std::function<const char*(const char*)>;

// For scheme "http": HTTP_PROXY, else http_proxy; for "https": HTTPS_PROXY, else
// https_proxy; the first one set and non-empty wins. NO_PROXY, else no_proxy, lists the
// bypassed hosts; libcurl matches the request's host against it (names with their
// subdomains, IP addresses, CIDR ranges, "*").
[[nodiscard]] ProxyChoice chooseProxy(std::string_view scheme, const EnvLookup& getenv);
