// The station contract and the choice of station.
//
// A station owns its device clients and its WMS client and runs its polling loop in
// the caller's thread forever. newPlcConnector picks the station by the protocol text,
// byte for byte: "modbus", "scanner", and the S7 station for anything else.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/config.h"
#include "log/logger.h"

class IPlcConnector {
 public:
  virtual ~IPlcConnector() = default;
  // Runs the station loop in the calling thread; never returns.
  virtual void Start(const Config& config, Logger& logger) = 0;
};

[[nodiscard]] std::unique_ptr<IPlcConnector> newPlcConnector(std::string_view protocol);

// How a station hands a barcode to the WMS side. Production passes a function that
// calls reportToWMS with the station's WMSClient; tests record the calls.
using ReportFn = std::function<void(std::string_view barcode, std::string_view pictureUrl)>;
