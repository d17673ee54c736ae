// The station contract and the choice of station.
//
// Vocabulary of this folder: a *station* is the polling loop for one protocol (S7,
// Modbus, scanner), a *device* is the adapter for one piece of hardware it talks to
// (PLCClient, ModbusClient, ScannerClient), and a *link* is one connection to a device.
//
// A station owns its devices and runs its loop in the caller's thread with the parts main
// shares with it (StationContext), until the context's stop is requested. newPlcConnector builds the station the
// protocol text names, byte for byte: "modbus", "scanner", and the S7 station for
// anything else.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"
#include "station/station_context.h"

class IPlcConnector {
 public:
  virtual ~IPlcConnector() = default;
  // Runs the station loop in the calling thread. Returns once the context's stop has been
  // requested, at the end of the pass under way (its report journaled if the WMS did not
  // take it); never without a stop.
  virtual void Start() = 0;
};

// Logs the station's start line ("<Type>.Start <mode>模式启动") and builds the station
// for `protocol`; opens no connection. `context` must outlive the station. Error: the
// scanner station's barcode pattern does not compile, "ScannerConnector.Start
// 编译条码正则表达式失败: <compiler message>" (the process cannot run without it).
[[nodiscard]] Result<std::unique_ptr<IPlcConnector>> newPlcConnector(std::string_view protocol,
                                                                     const StationContext& context);
