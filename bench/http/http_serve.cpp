// Runs only the HTTP picture service on a directory, for benchmarks and manual checks.
//
// usage: http_serve DIR [PORT] [HOST] [THREADS]
//   DIR      the directory served (http_server.data_dir)
//   PORT     default 8080; 0 picks a free port
//   HOST     default all addresses ("" too); e.g. 127.0.0.1
//   THREADS  worker threads, default one per processor (at least two)
// Prints "listening on port N" once bound, then serves until killed. The shot API
// answers with an error: no camera is attached here.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/descriptor_limit.h"
#include "http/http_server.h"
#include "log/logger.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [PORT] [HOST] [THREADS]\n", argv[0]);
    return 2;
  }
  Config config;
  config.HttpServer.Enabled = true;
  config.HttpServer.DataDir = argv[1];
  config.HttpServer.Port = argc > 2 ? std::atoi(argv[2]) : 8080;
  // The benchmark's clients all come from one address.
  config.HttpServer.MaxConnectionsPerAddress = kMaxHttpConnections;
  http::HttpServerOptions options;
  if (argc > 3) options.host = argv[3];
  if (argc > 4) options.workerThreads = static_cast<unsigned>(std::atoi(argv[4]));
  // As the service does at start: room for every connection and the file it sends.
  if (auto plan = raiseDescriptorLimit(options.maxConnections)) options.maxConnections = plan->connections;
  Logger logger;
  logger.setLevel(LogLevel::Warning);
  auto server = http::StartHttpServer(
      config, logger, [](const http::StillWanted&) { return Result<std::string>(fail("no camera attached")); }, options);
  if (!server->listening()) return 1;
  std::printf("listening on port %u\n", server->port());
  std::fflush(stdout);
  while (true) ::pause();
}
