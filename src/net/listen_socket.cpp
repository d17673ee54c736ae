/*
 * Opens non-blocking listening sockets on a literal address and reads back the port a socket got.
 * listenTcp fills one sockaddr_storage as IPv6 or IPv4, then runs socket, options, bind and listen
 * in that order. Host names are not looked up: text that parses as neither address family is an
 * error. Each failure after the socket exists closes it before returning, so a caller has a
 * descriptor to close only on success.
 */
#include "net/listen_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace net {

Result<int> listenTcp(const std::string& host, int64_t port, std::string_view addressText, int backlog, bool v6Only) {
  // Checked while still 64 bits wide: cast to uint16_t, 65536 would become 0 and silently ask for
  // a free port.
  if (port < 0 || port > 65535) return failf("listen tcp {}: invalid port {}", addressText, port);
  sockaddr_storage storage{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  const auto useV4 = [&](in_addr address) {
    // Clears what the IPv6 attempt may have written, since both views share this storage.
    storage = {};
    v4->sin_family = AF_INET;
    v4->sin_addr = address;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return socklen_t{sizeof(sockaddr_in)};
  };
  int family = AF_INET6;
  socklen_t length = sizeof(sockaddr_in6);
  in_addr address4{};
  if (host.empty() || inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    if (host.empty()) v6->sin6_addr = in6addr_any;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
  } else if (inet_pton(AF_INET, host.c_str(), &address4) == 1) {
    family = AF_INET;
    length = useV4(address4);
  } else {
    return failf("listen tcp {}: {} is not an IP address", addressText, host);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Only an empty host falls back; a literal IPv6 address keeps its socket error.
  if (fd < 0 && family == AF_INET6 && host.empty() && errno == EAFNOSUPPORT) {
    // A host without IPv6: all IPv4 addresses then.
    family = AF_INET;
    length = useV4(in_addr{htonl(INADDR_ANY)});
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return failf("listen tcp {}: socket: {}", addressText, errnoText(errno));
  const int on = 1;
  const int only = v6Only ? 1 : 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Set in both cases, because the system-wide default can be either, and before bind, after which
  // it can no longer be changed.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    // Saved first, as close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return failf("listen tcp {}: bind: {}", addressText, errnoText(err));
  }
  if (::listen(fd, backlog) != 0) {
    const int err = errno;
    ::close(fd);
    return failf("listen tcp {}: listen: {}", addressText, errnoText(err));
  }
  return fd;
}

// After listening on port 0 this tells which port the kernel picked.
uint16_t boundPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

}  // namespace net
