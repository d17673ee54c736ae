// The HTTP picture service as a plugin (service_plugin.h).
#include "app/service_plugin.h"
#include "http/http_server.h"

// C linkage and default visibility let the loader find this by name; the caller casts the address,
// so its entry type must match this signature.
extern "C" [[gnu::visibility("default")]] void scanbridgeStartHttpServer(const HttpPluginArgs& args,
                                                                         std::unique_ptr<RunningService>& started) {
  // Clock and event stream go in as pointers; the caller keeps owning both.
  started = std::make_unique<OwnedService<http::HttpServer>>(
      http::StartHttpServer(args.config, args.logger, args.shot,
                            {.maxConnections = args.maxConnections, .clock = &args.clock, .events = args.events}));
}
