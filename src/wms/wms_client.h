// The link to the warehouse management system: one barcode report per HTTP POST.
//
// WMSClient owns one libcurl easy handle, reused between reports so connections are
// reused; it is used by one station thread only (not thread-safe). reportToWMS makes up
// to ten attempts with a 3-second pause after each failure and never reports an error
// to its caller.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "log/logger.h"

struct WMSClientOptions {
  // Limit for one whole exchange: connect, send, headers and body.
  std::chrono::milliseconds timeout{5000};
};

class WMSClient {
 public:
  WMSClient(const Config& config, Logger& logger, WMSClientOptions options = {});
  ~WMSClient();
  WMSClient(const WMSClient&) = delete;
  WMSClient& operator=(const WMSClient&) = delete;

  // Sends one report and judges the answer. Logs the attempt and a success; a failure
  // is only returned.
  [[nodiscard]] Status ReportBarcode(std::string_view barcode, std::string_view pictureUrl);

  [[nodiscard]] const Config& config() const { return config_; }

 private:
  const Config& config_;
  Logger& logger_;
  WMSClientOptions options_;
};

[[nodiscard]] std::unique_ptr<WMSClient> NewWMSClient(const Config& config, Logger& logger);

// Up to ten ReportBarcode attempts, 3 seconds (through `clock`) after every failure.
void reportToWMS(WMSClient& client, Logger& logger, Clock& clock, std::string_view barcode,
                 std::string_view pictureUrl);
