// The metrics listener: GET /metrics (Prometheus text format 0.0.4) and GET /healthz on
// metrics.host:metrics.port, served by its own libmicrohttpd daemon on one thread.
//
// A request reads atomics and refreshes the journal gauges from the files' cheap state
// (exposition.h, Sources::refresh), so a scrape never waits for a station and a station
// never waits for a scrape. Other paths get 404, other methods 405.
//
// The returned MetricsServer owns the daemon; its destructor stops it. The Sources'
// referents and the Logger must outlive it. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "core/config.h"
#include "log/logger.h"
#include "metrics/exposition.h"

namespace metrics {

class MetricsServer {
 public:
  struct Impl;
  explicit MetricsServer(std::unique_ptr<Impl> impl);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  [[nodiscard]] bool listening() const;
  // The bound port (the chosen one when configured as 0); 0 when not listening.
  [[nodiscard]] uint16_t port() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Binds metrics.host (a literal IPv4 or IPv6 address) and metrics.port and logs
// "MetricsServer.Start 监控指标服务启动，监听 <host>:<port>". A failure is logged as
// "MetricsServer.Start 监控指标服务启动失败: <cause>" and leaves a handle that is not
// listening; causes: "listen tcp <addr>: <host> is not an IP address", "listen tcp
// <addr>: invalid port <n>", "listen tcp <addr>: bind: <cause>", "listen tcp <addr>:
// listen: <cause>", "listen tcp <addr>: cannot start the HTTP daemon".
[[nodiscard]] std::unique_ptr<MetricsServer> startMetricsServer(const Config& config, Logger& logger, Sources sources);

}  // namespace metrics
