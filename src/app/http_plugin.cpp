// The HTTP picture service as a plugin (service_plugin.h).
#include "app/service_plugin.h"
#include "http/http_server.h"

namespace {

class HttpService final : public RunningService {
 public:
  explicit HttpService(std::unique_ptr<http::HttpServer> server) : server_(std::move(server)) {}

 private:
  std::unique_ptr<http::HttpServer> server_;
};

}  // namespace

extern "C" [[gnu::visibility("default")]] void scanbridgeStartHttpServer(const HttpPluginArgs& args,
                                                                         std::unique_ptr<RunningService>& started) {
  started = std::make_unique<HttpService>(http::StartHttpServer(args.config, args.logger, args.shot,
                                                                {.maxConnections = args.maxConnections,
                                                                 .clock = &args.clock}));
}
