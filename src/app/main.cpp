// Start-up: the only place that wires the real components together.
//
// Order: configuration (a console line and status 1 when it cannot be loaded), logger
// (status 1 when the log directory cannot be made), the three start lines, the metrics
// when enabled, the shared parts (clock, WMS reporter, the one camera client), the HTTP
// picture service and the metrics listener in the background when enabled, then the
// station chosen by the protocol setting, which runs in this thread until the process
// is killed. There is no signal handling and no
// shutdown sequence.
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "camera/camera_client.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/version.h"
#include "http/http_server.h"
#include "core/metrics.h"
#include "log/setup.h"
#include "metrics/metrics_server.h"
#include "station/pass_bound.h"
#include "station/plc_connector.h"
#include "wms/wms_client.h"

int main() {
  auto config = loadConfig("config.json");
  if (!config) {
    // The logger does not exist yet, so this goes to the console and no log file is made.
    const std::string line = fmt::format("加载配置文件失败: {}\n", config.error().message);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 1;
  }
  Clock& clock = Clock::real();
  Logger& logger = setupLogger(*config, clock);
  logger.infof("扫码枪监控程序启动");
  logger.infof("version: {}", GetVersionString());
  logger.infof("protocol: {}", config->Protocol);

  // Counted only when someone can read them: without the listener every part gets null.
  std::unique_ptr<Metrics> metrics;
  if (config->Metrics.Enabled) metrics = std::make_unique<Metrics>();
  WMSClientOptions wmsOptions;
  wmsOptions.metrics = metrics.get();
  const auto wms = NewWMSClient(*config, logger, wmsOptions);
  CameraClient& camera = GetCameraClient(*config, logger, clock, metrics.get());
  // Kept for the life of the process; whatever happens to it, the station runs on.
  std::unique_ptr<http::HttpServer> httpServer;
  if (config->HttpServer.Enabled) {
    httpServer = http::StartHttpServer(*config, logger, [&camera] { return camera.Shot(); }, {.clock = &clock});
  }
  std::unique_ptr<metrics::MetricsServer> metricsServer;
  if (metrics) {
    metricsServer = metrics::StartMetricsServer(*config, logger,
                                                metrics::Sources{.metrics = *metrics,
                                                                 .logger = logger,
                                                                 .clock = clock,
                                                                 .version = GetVersionString(),
                                                                 .protocol = config->Protocol,
                                                                 .linksInUse = metrics::linksInUse(*config),
                                                                 .stallLimit = longestStationPass(*config, wmsOptions),
                                                                 .started = clock.monotonic()});
  }
  const StationContext context{*config,
                               logger,
                               clock,
                               [&](std::string_view barcode, std::string_view pictureUrl) {
                                 reportToWMS(*wms, logger, clock, barcode, pictureUrl);
                               },
                               &camera,
                               metrics.get()};
  auto station = newPlcConnector(config->Protocol);
  station->Start(context);  // never returns
  return 0;
}
