// Listening TCP sockets for the service's own HTTP listeners (picture service, metrics).
//
// The socket is made non-blocking and close-on-exec, with SO_REUSEADDR so that a restart
// binds at once while old connections linger. Pure system calls; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace net {

// A listening socket on the literal IPv4 or IPv6 address `host` and `port` (0: a free
// one), with room for `backlog` pending connections. An empty host listens on every
// address: IPv6 with IPv4 mapped, or IPv4 alone where the host has no IPv6. With
// `v6Only`, an IPv6 address takes IPv6 connections only ("::" then leaves IPv4 alone).
// Returns the descriptor, which the caller owns. Errors, worded after `addressText`:
// "listen tcp <addressText>: invalid port <port>", "…: <host> is not an IP address",
// "…: socket: <cause>", "…: bind: <cause>", "…: listen: <cause>".
[[nodiscard]] Result<int> listenTcp(const std::string& host, int64_t port, std::string_view addressText, int backlog,
                                    bool v6Only);

// The local port a socket is bound to; 0 when it cannot be read.
[[nodiscard]] uint16_t boundPort(int fd);

}  // namespace net
