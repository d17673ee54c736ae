#include "wms/proxy_env.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace {

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string firstSet(const EnvLookup& getenv, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

bool isLoopbackHost(std::string_view host) {
  std::string h = lowerAscii(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

ProxyChoice chooseProxy(std::string_view scheme, std::string_view host, const EnvLookup& getenv) {
  ProxyChoice choice;
  if (isLoopbackHost(host)) return choice;
  const std::string s = lowerAscii(scheme);
  if (s == "http") {
    choice.proxy = firstSet(getenv, "HTTP_PROXY", "http_proxy");
  } else if (s == "https") {
    choice.proxy = firstSet(getenv, "HTTPS_PROXY", "https_proxy");
  }
  if (!choice.proxy.empty()) choice.noProxy = firstSet(getenv, "NO_PROXY", "no_proxy");
  return choice;
}
