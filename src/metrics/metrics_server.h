// The metrics listener: GET /metrics (Prometheus text format 0.0.4) and GET /healthz on
// metrics.host:metrics.port, served by its own libmicrohttpd daemon on one thread.
//
// Its 64 places are guarded like the picture service's: at most 32 connections from one
// address (more are closed at accept), a request head complete within headTimeout of
// its first byte, an answer that moves within stallTimeout. The last 16 places go only
// to an address that holds fewer than two connections, so that sockets held from a few
// other addresses, trickling or idle, never keep a scrape out.
//
// A request reads atomics and refreshes the journal gauges from the files' cheap state
// (exposition.h, Sources::refresh), so a scrape never waits for a station and a station
// never waits for a scrape. Other paths get 404, other methods 405.
//
// The returned MetricsServer owns the daemon; its destructor stops it. The Sources'
// referents and the Logger must outlive it. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/clock.h"
#include "core/config.h"
#include "log/logger.h"
#include "metrics/exposition.h"

namespace metrics {

struct MetricsServerOptions {
  std::chrono::milliseconds headTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(30)};
  // How often (real time) the deadlines are looked at.
  std::chrono::milliseconds sweepInterval{std::chrono::seconds(1)};
  Clock* clock = nullptr;  // measures the deadlines; nullptr: Clock::real()
};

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
  // Connections counted against the places, and those whose request head has begun (as
  // the last sweep saw) but is not complete.
  [[nodiscard]] size_t openConnections() const;
  [[nodiscard]] size_t connectionsReceivingHead() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Binds metrics.host (a literal IPv4 or IPv6 address) and metrics.port and logs
// "MetricsServer.Start 监控指标服务启动，监听 <host>:<port>". A failure is logged as
// "MetricsServer.Start 监控指标服务启动失败: <cause>" and leaves a handle that is not
// listening; causes: "listen tcp <addr>: <host> is not an IP address", "listen tcp
// <addr>: invalid port <n>", "listen tcp <addr>: bind: <cause>", "listen tcp <addr>:
// listen: <cause>", "listen tcp <addr>: cannot start the HTTP daemon".
// The Clock of `options` must outlive the server.
[[nodiscard]] std::unique_ptr<MetricsServer> startMetricsServer(const Config& config, Logger& logger, Sources sources,
                                                              MetricsServerOptions options = {});

}  // namespace metrics
