/*
 * Picks the proxy and its bypass list by request scheme, with an empty variable treated like an
 * unset one so that the lower-case name still gets its turn.
 */
#include "wms/proxy_env.h"

#include "core/ascii.h"

namespace {

std::string firstSet(const EnvLookup& getenv, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

ProxyChoice chooseProxy(std::string_view scheme, const EnvLookup& getenv) {
  ProxyChoice choice;
  const std::string s = asciiLower(scheme);
  if (s == "http") {
    choice.proxy = firstSet(getenv, "HTTP_PROXY", "http_proxy");
  } else if (s == "https") {
    choice.proxy = firstSet(getenv, "HTTPS_PROXY", "https_proxy");
  }
  // Without a proxy, as for any other scheme, the list stays empty.
  if (!choice.proxy.empty()) choice.noProxy = firstSet(getenv, "NO_PROXY", "no_proxy");
  return choice;
}
