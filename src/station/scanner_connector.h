// The connector chosen for protocol "scanner": it logs its start line, then sleeps.
#pragma once

#include "station/plc_connector.h"

class ScannerConnector final : public IPlcConnector {
 public:
  void Start(const StationContext& context) override;
};
