#include "wms/wms_client.h"

// Placeholder until the client lands.
WMSClient::WMSClient(const Config& config, Logger& logger, WMSClientOptions options)
    : config_(config), logger_(logger), options_(options) {}
WMSClient::~WMSClient() = default;
Status WMSClient::ReportBarcode(std::string_view, std::string_view) { return fail("not implemented"); }
std::unique_ptr<WMSClient> NewWMSClient(const Config& config, Logger& logger) {
  return std::make_unique<WMSClient>(config, logger);
}
void reportToWMS(WMSClient&, Logger&, Clock&, std::string_view, std::string_view) {}
