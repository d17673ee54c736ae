// The HTTP picture service: the archive under http_server.data_dir as static files
// (with the gallery listing) and GET /api/v1/shot, on libmicrohttpd.
//
// StartHttpServer() binds http_server.port on all local addresses (IPv6 and IPv4) and
// serves from a small pool of threads; a shot runs on a thread of its own while its
// connection waits, so it never holds a worker. One shot runs and at most
// http_server.max_waiting_shots wait (503 with Retry-After beyond); a waiting shot whose
// client has closed its connection is dropped before the camera is asked.
// Connections are bounded: at most maxConnections at once and
// http_server.max_connections_per_address from one client address (more are closed at
// accept); one without a complete request for idleTimeout is closed, and so is one whose
// request head is not complete headTimeout after its first byte, or one that moves no
// byte for stallTimeout while it sends a body or receives an answer (a slow or stopped
// reader). A shot in progress is never cut short: its connection waits for the camera.
// Recently served files of up to bodyCacheFileBytes are answered from memory (BodyCache,
// checked against each request's fstat, so a replaced file is never served stale).
//
// The returned HttpServer owns everything; its destructor stops accepting, waits for
// the shots in progress, and closes every connection. It keeps references to the
// Config, the Logger and the Clock, which must outlive it. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "http/body_cache.h"
#include "http/shot_api.h"
#include "log/logger.h"

class EventStream;

namespace http {

struct HttpServerOptions {
  // "" listens where http_server.host says (itself "" for every address, IPv6 and
  // IPv4); otherwise on this one literal address.
  std::string host{};
  size_t maxConnections = static_cast<size_t>(kMaxHttpConnections);
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  std::chrono::milliseconds headTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(30)};
  // How often idle connections are looked for.
  std::chrono::milliseconds sweepInterval{std::chrono::seconds(1)};
  // Request line and headers together, about; larger requests get 431. Each
  // connection holds a memory pool of this size plus 8 KiB, which libmicrohttpd clears
  // after every request: it decides both the memory of idle keep-alive connections
  // and the cost of each request.
  size_t maxHeaderBytes = size_t{32} << 10;
  // File bodies kept in memory (see body_cache.h): at most this many bytes in all, none
  // larger than bodyCacheFileBytes; 0 keeps none.
  size_t bodyCacheBytes = BodyCache::kDefaultCapacityBytes;
  size_t bodyCacheFileBytes = BodyCache::kDefaultMaxFileBytes;
  // Threads serving connections; 0 means one per processor the process may run on, at
  // least two.
  unsigned workerThreads = 0;
  Clock* clock = nullptr;  // nullptr: Clock::real()
  // The configuration file the service read; never served, like log.directory.
  std::string configFile = std::string(kConfigFileName);
  // The live records served at /api/v1/events/stream; nullptr: no stream (404). Must
  // outlive the server.
  EventStream* events = nullptr;
  // How often an idle stream sends a comment to keep proxies and browsers connected.
  std::chrono::milliseconds streamKeepAlive{std::chrono::seconds(15)};
};

class HttpServer {
 public:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // False when the directory could not be resolved or the port not bound (both logged).
  [[nodiscard]] bool listening() const;
  // The bound port (the chosen one when configured as 0); 0 when not listening.
  [[nodiscard]] uint16_t port() const;
  // Connections accepted and counted against the cap (not those refused at accept).
  [[nodiscard]] size_t openConnections() const;
  // Bytes and entries of the file bodies held in memory.
  [[nodiscard]] size_t cachedBodyBytes() const;
  [[nodiscard]] size_t cachedBodies() const;
  // Connections whose next request head has begun, as the last sweep saw, and is not
  // complete yet.
  [[nodiscard]] size_t connectionsReceivingHead() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// `dir` made absolute against the working directory and cleaned; "" gives the working
// directory. Error: "getwd: <cause>" when the working directory cannot be determined.
[[nodiscard]] Result<std::string> absoluteDataDir(std::string_view dir);

// Whatever the data directory, the configuration file (as its path names it at each
// request), its copies by name, and everything under log.directory answer 404 and are
// left out of listings (see HiddenEntries in static_files.h).
// Logs "HTTP图片服务启动，监听 :<port>，图片目录: <dir>" before binding. Failures are logged
// and leave a handle that is not listening: "解析图片目录路径失败: <cause>" (nothing is
// started) and "HTTP图片服务异常退出: <cause>" (the port could not be bound or served).
[[nodiscard]] std::unique_ptr<HttpServer> StartHttpServer(const Config& config, Logger& logger, ShotFn shot,
                                                          HttpServerOptions options = {});

}  // namespace http
