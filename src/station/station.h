// The station contract and the choice of station.
//
// A station owns its device clients and runs its polling loop in the caller's thread
// forever, with the parts main shares with it (StationContext). newPlcConnector picks
// the station by the protocol text, byte for byte: "modbus", "scanner", and the S7
// station for anything else.
#pragma once

#include <memory>
#include <string_view>

#include "station/station_context.h"

class IPlcConnector {
 public:
  virtual ~IPlcConnector() = default;
  // Runs the station loop in the calling thread; never returns. `context` must outlive
  // the call.
  virtual void Start(const StationContext& context) = 0;
};

[[nodiscard]] std::unique_ptr<IPlcConnector> newPlcConnector(std::string_view protocol);
