// The metrics listener as a plugin (service_plugin.h).
#include "app/service_plugin.h"
#include "metrics/metrics_server.h"

namespace {

class MetricsService final : public RunningService {
 public:
  explicit MetricsService(std::unique_ptr<metrics::MetricsServer> server) : server_(std::move(server)) {}

 private:
  std::unique_ptr<metrics::MetricsServer> server_;
};

}  // namespace

extern "C" [[gnu::visibility("default")]] void scanbridgeStartMetricsServer(const MetricsPluginArgs& args,
                                                                            std::unique_ptr<RunningService>& started) {
  started = std::make_unique<MetricsService>(
      metrics::startMetricsServer(args.config, args.logger,
                                  metrics::Sources{.metrics = args.metrics,
                                                   .logger = args.logger,
                                                   .clock = args.clock,
                                                   .version = args.version,
                                                   .protocol = args.config.Protocol,
                                                   .linksInUse = metrics::linksInUse(args.config),
                                                   .stallLimit = args.stallLimit,
                                                   .started = args.started,
                                                   .refresh = args.refresh}));
}
