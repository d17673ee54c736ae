// Placeholder station: logs its start line and idles until the station lands.
#pragma once

#include "station/plc_connector.h"

class ModbusConnector final : public IPlcConnector {
 public:
  void Start(const Config& config, Logger& logger) override;
};
