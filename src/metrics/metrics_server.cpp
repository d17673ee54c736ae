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

#include "net/listen_socket.h"

namespace metrics {
namespace {

constexpr unsigned kConnectionLimit = 64;
constexpr unsigned kConnectionTimeoutSeconds = 10;

MHD_Result reply(MHD_Connection* connection, unsigned status, std::string_view contentType, std::string_view body) {
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", std::string(contentType).c_str());
  MHD_add_response_header(response, "Cache-Control", "no-store");
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, "Allow", "GET, HEAD");
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

struct MetricsServer::Impl {
  Impl(Logger& logger, Sources sources) : logger(logger), sources(std::move(sources)) {}

  Logger& logger;
  Sources sources;
  MHD_Daemon* daemon = nullptr;
  uint16_t port = 0;

  static MHD_Result onAccess(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                             const char*, size_t* uploadSize, void** context) {
    auto& self = *static_cast<Impl*>(cls);
    // The first call only announces the request; a body (none is expected) is dropped.
    if (*context == nullptr) {
      *context = &self;
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      *uploadSize = 0;
      return MHD_YES;
    }
    const std::string_view m(method);
    if (m != "GET" && m != "HEAD")
      return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "405 method not allowed\n");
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

MetricsServer::~MetricsServer() {
  if (impl_ && impl_->daemon != nullptr) MHD_stop_daemon(impl_->daemon);
}

bool MetricsServer::listening() const { return impl_ && impl_->daemon != nullptr; }
uint16_t MetricsServer::port() const { return listening() ? impl_->port : 0; }

std::unique_ptr<MetricsServer> startMetricsServer(const Config& config, Logger& logger, Sources sources) {
  auto impl = std::make_unique<MetricsServer::Impl>(logger, std::move(sources));
  const std::string& host = config.Metrics.Host;
  const std::string address = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, config.Metrics.Port)
                                                                  : fmt::format("{}:{}", host, config.Metrics.Port);
  auto fd = net::listenTcp(host, config.Metrics.Port, address, 64, true);
  if (!fd) {
    logger.errorf("MetricsServer.Start 监控指标服务启动失败: {}", fd.error());
    return std::make_unique<MetricsServer>(std::move(impl));
  }
  impl->port = net::boundPort(*fd);
  impl->daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr, nullptr,
                                  &MetricsServer::Impl::onAccess, impl.get(), MHD_OPTION_LISTEN_SOCKET,
                                  static_cast<MHD_socket>(*fd), MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
                                  MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds, MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    ::close(*fd);
    logger.errorf("MetricsServer.Start 监控指标服务启动失败: listen tcp {}: cannot start the HTTP daemon", address);
    return std::make_unique<MetricsServer>(std::move(impl));
  }
  const std::string shown = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, impl->port)
                                                                : fmt::format("{}:{}", host, impl->port);
  logger.infof("MetricsServer.Start 监控指标服务启动，监听 {}", shown);
  return std::make_unique<MetricsServer>(std::move(impl));
}

}  // namespace metrics
