// The metrics listener as a plugin (service_plugin.h).
#include "app/service_plugin.h"
#include "metrics/metrics_server.h"

// C linkage keeps the exported name unmangled, so a dlsym lookup of kMetricsPluginEntry finds it.
// The parameters must stay in step with MetricsPluginEntry: the loader yields a bare void*, so no
// compiler or linker check catches a mismatch.
extern "C" [[gnu::visibility("default")]] void scanbridgeStartMetricsServer(const MetricsPluginArgs& args,
                                                                            std::unique_ptr<RunningService>& started) {
  // The link list and the handshake and box counter flags are worked out from the configuration
  // here, once per start. OwnedService hides the server's type, so resetting `started` destroys
  // the server through RunningService's virtual destructor.
  started = std::make_unique<OwnedService<metrics::MetricsServer>>(
      metrics::startMetricsServer(args.config, args.logger,
                                  metrics::Sources{.metrics = args.metrics,
                                                   .logger = args.logger,
                                                   .clock = args.clock,
                                                   .version = args.version,
                                                   .protocol = args.config.Protocol,
                                                   .linksInUse = metrics::linksInUse(args.config),
                                                   .handshake = handshakeConfigured(args.config),
                                                   .boxCounter = boxCounterConfigured(args.config),
                                                   .stallLimit = args.stallLimit,
                                                   .started = args.started,
                                                   .refresh = args.refresh}));
}
