/*
 * Serves the scrape and health endpoints over HTTP and keeps count of who holds a connection.
 * startMetricsServer binds the socket, hands it to a libmicrohttpd daemon and then starts a sweep
 * thread. When a connection opens it gets an entry in the connection table, kept as the daemon's
 * per-connection context; the request callbacks find it there and mark it busy or idle, and
 * closing gives it back. The daemon's thread and the sweep thread share that table, so both must
 * have stopped before the Impl is freed.
 */
#include "metrics/metrics_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/background_thread.h"
#include "net/connection_table.h"
#include "net/listen_socket.h"

namespace metrics {
namespace {

constexpr unsigned kConnectionLimit = 64;
// Half the places: sockets from one address (the scraper's own, say) never take them all.
constexpr unsigned kConnectionsPerAddress = 32;
// The last places go only to an address that holds fewer than two connections: sockets
// held from a few other addresses never keep a scraper or a health check out.
constexpr net::Reserve kReserve{.places = 16, .perAddress = 2};
// libmicrohttpd's own idle time-out (real time, restarted by every byte).
constexpr unsigned kConnectionTimeoutSeconds = 10;
// Connections libmicrohttpd accepts beyond the cap, so that the table closes them at once
// instead of leaving them in the backlog.
constexpr unsigned kCapSlack = 16;

// The client's address as bytes (an IPv4 address mapped into IPv6 as the IPv4 one);
// empty when unknown.
std::string addressKey(const sockaddr* address) {
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    const auto* bytes = reinterpret_cast<const char*>(&in6->sin6_addr);
    // A mapped address keeps its IPv4 part in the last 4 of its 16 bytes, hence offset 12. The key
    // then equals the one from the AF_INET branch, so one client is counted under one key
    // whichever form its address arrives in.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return std::string(bytes + 12, 4);
    return std::string(bytes, sizeof in6->sin6_addr);
  }
  return {};
}

MHD_Result reply(MHD_Connection* connection, unsigned status, std::string_view contentType, std::string_view body) {
  // The body is often a temporary of onAccess, gone before the daemon sends it, so the library
  // must take a copy. The const_cast only satisfies the C signature.
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  // MHD_NO, handed back through onAccess, makes the daemon drop the connection.
  if (response == nullptr) return MHD_NO;
  // A string_view need not end in a zero byte, which the C call requires.
  MHD_add_response_header(response, "Content-Type", std::string(contentType).c_str());
  MHD_add_response_header(response, "Cache-Control", "no-store");
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, "Allow", "GET, HEAD");
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  // Gives up only this function's reference; a queued response keeps its own until it is sent. It
  // is needed even when queueing failed, or the response would leak.
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

// Its address is the callback argument of the daemon and is captured by the sweep thread, so it
// stays in one heap place while the owning unique_ptr moves.
struct MetricsServer::Impl {
  // Members are initialised in declaration order: clock reads options, and conns takes clock, so
  // those three must stay declared in this order.
  Impl(Logger& logger, Sources sources, MetricsServerOptions o)
      : logger(logger),
        sources(std::move(sources)),
        options(o),
        clock(options.clock != nullptr ? *options.clock : Clock::real()),
        conns(kConnectionLimit, clock, kReserve),
        sweeper(Clock::real(), "cannot start the metrics connection sweep") {}

  Logger& logger;
  Sources sources;
  MetricsServerOptions options;
  Clock& clock;
  // Null means not listening; listening() and the destructor both go by it.
  MHD_Daemon* daemon = nullptr;
  uint16_t port = 0;
  net::ConnectionTable conns;
  // Every sweepInterval of real time, closes the connections that overran a deadline
  // (measured on the injected clock).
  BackgroundThread sweeper;

  // Body of the sweep thread, which ends once waitUntil returns false. The wait uses real time, so
  // sweeps go on even if the injected clock stands still.
  void sweep() {
    Clock& pace = Clock::real();
    const net::ConnectionDeadlines deadlines{.head = options.headTimeout, .stalled = options.stallTimeout};
    while (sweeper.waitUntil(pace.monotonic() + options.sweepInterval)) conns.sweep(deadlines, clock.monotonic());
  }

  // Reads back the pointer onConnection stored; null when the connection has no entry, so callers
  // must check.
  static net::ConnectionTable::Entry* entryOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<net::ConnectionTable::Entry*>(info->socket_context);
  }

  static void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                           MHD_ConnectionNotificationCode code) {
    auto& self = *static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo* client = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      *socketContext = self.conns.open(info == nullptr ? -1 : info->connect_fd,
                                       addressKey(client == nullptr ? nullptr : client->client_addr));
      return;
    }
    // Without an entry there is no place to give back.
    if (*socketContext == nullptr) return;
    self.conns.close(static_cast<net::ConnectionTable::Entry*>(*socketContext));
    *socketContext = nullptr;
  }

  // Runs at the end of each request, not of the connection: a kept-alive connection keeps its
  // place but is no longer busy.
  static void onCompleted(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    auto& self = *static_cast<Impl*>(cls);
    if (net::ConnectionTable::Entry* entry = entryOf(connection)) self.conns.setBusy(entry, false);
  }

  // The daemon calls this several times per request: first with an empty context once the head is
  // complete, then for body data, if there is some, and at last with an upload size of 0, when the
  // answer is queued.
  static MHD_Result onAccess(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                             const char*, size_t* uploadSize, void** context) {
    auto& self = *static_cast<Impl*>(cls);
    // The first call only announces the request; a body (none is expected) is dropped.
    if (*context == nullptr) {
      *context = &self;
      if (net::ConnectionTable::Entry* entry = entryOf(connection)) self.conns.setBusy(entry, true);
      return MHD_YES;
    }
    // Zeroing the size tells the daemon that the bytes were consumed; otherwise it would offer
    // them again.
    if (*uploadSize != 0) {
      *uploadSize = 0;
      return MHD_YES;
    }
    const std::string_view m(method);
    if (m != "GET" && m != "HEAD")
      return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "405 method not allowed\n");
    // The library has already cut the query string off, so "/metrics?a=1" matches too. HEAD takes
    // the same path, and the library leaves out the body.
    const std::string_view path(url);
    if (path == "/metrics") {
      return reply(connection, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8", scrapeText(self.sources));
    }
    if (path == "/healthz") {
      const Health health = checkHealth(self.sources);
      return reply(connection, static_cast<unsigned>(health.status), "application/json", health.body);
    }
    return reply(connection, MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8", "404 not found\n");
  }
};

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The sweep stops first, then the daemon, whose closing connections still call onConnection and
// need the table; impl_ is freed only after both.
MetricsServer::~MetricsServer() {
  if (!impl_) return;
  impl_->sweeper.stop();
  if (impl_->daemon != nullptr) MHD_stop_daemon(impl_->daemon);
}

bool MetricsServer::listening() const { return impl_ && impl_->daemon != nullptr; }
size_t MetricsServer::openConnections() const { return impl_ ? impl_->conns.active() : 0; }
size_t MetricsServer::connectionsReceivingHead() const { return impl_ ? impl_->conns.receivingHead() : 0; }
// Goes through listening() because impl_->port is already set when a later start step fails.
uint16_t MetricsServer::port() const { return listening() ? impl_->port : 0; }

std::unique_ptr<MetricsServer> startMetricsServer(const Config& config, Logger& logger, Sources sources,
                                                  MetricsServerOptions options) {
  auto impl = std::make_unique<MetricsServer::Impl>(logger, std::move(sources), options);
  const std::string& host = config.Metrics.Host;
  // An IPv6 host needs brackets to keep its colons apart from the port's. This text carries the
  // configured port and serves the error messages.
  const std::string address = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, config.Metrics.Port)
                                                                  : fmt::format("{}:{}", host, config.Metrics.Port);
  auto fd = net::listenTcp(host, config.Metrics.Port, address, 64, true);
  if (!fd) {
    logger.errorf("MetricsServer.Start 监控指标服务启动失败: {}", fd.error());
    return std::make_unique<MetricsServer>(std::move(impl));
  }
  impl->port = net::boundPort(*fd);
  // One internal thread polls and runs the callbacks. The port argument of 0 is unused because a
  // bound socket is passed; the variadic options are untyped, so value types must match and
  // MHD_OPTION_END must close the list.
  impl->daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr, nullptr,
                                  &MetricsServer::Impl::onAccess, impl.get(), MHD_OPTION_LISTEN_SOCKET,
                                  static_cast<MHD_socket>(*fd), MHD_OPTION_CONNECTION_LIMIT,
                                  kConnectionLimit + kCapSlack, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                                  kConnectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
                                  MHD_OPTION_NOTIFY_CONNECTION, &MetricsServer::Impl::onConnection, impl.get(),
                                  MHD_OPTION_NOTIFY_COMPLETED, &MetricsServer::Impl::onCompleted, impl.get(),
                                  MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    ::close(*fd);
    logger.errorf("MetricsServer.Start 监控指标服务启动失败: listen tcp {}: cannot start the HTTP daemon", address);
    return std::make_unique<MetricsServer>(std::move(impl));
  }
  MetricsServer::Impl& s = *impl;
  if (Status swept = s.sweeper.start([&s] { s.sweep(); }); !swept) {
    // Without the sweep a few trickling sockets could hold every place.
    MHD_stop_daemon(s.daemon);
    // Keeps the destructor from stopping the daemon twice and makes listening() report false.
    s.daemon = nullptr;
    logger.errorf("MetricsServer.Start 监控指标服务启动失败: {}", swept.error());
    return std::make_unique<MetricsServer>(std::move(impl));
  }
  // Built anew with the bound port, which differs from the configured one when that is 0.
  const std::string shown = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, impl->port)
                                                                : fmt::format("{}:{}", host, impl->port);
  logger.infof("MetricsServer.Start 监控指标服务启动，监听 {}", shown);
  return std::make_unique<MetricsServer>(std::move(impl));
}

}  // namespace metrics
