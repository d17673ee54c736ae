// The "modbus" station: polls a Modbus TCP device's trigger and, on its rising edge,
// reads the barcode from the device's registers and reports it.
//
// ModbusConnector is the trigger loop configured for a ModbusClient: it polls every
// `modbus.read_millis` (at least 100 ms), and a failed barcode read reconnects and
// reads again while the trigger stays set. Start runs it, until the stop, with the shared
// context. A station is driven by one thread.
#pragma once

#include <chrono>
#include <memory>

#include "modbus/modbus_tcp.h"
#include "station/modbus_device.h"
#include "station/station.h"
#include "station/trigger_loop.h"

class ModbusConnector final : public IPlcConnector {
 public:
  // Opens nothing. `context` must outlive the station.
  explicit ModbusConnector(const StationContext& context, modbus::TransportOptions transport = {});

  // One pass: connect if needed, read the trigger, on a rising edge read and report
  // the barcode, then sleep the poll interval (3 seconds after a failure instead).
  void pollOnce() { loop_.pollOnce(); }

  void Start() override;

  [[nodiscard]] ModbusClient& client() { return *client_; }
  [[nodiscard]] std::chrono::nanoseconds pollInterval() const { return loop_.policy().pollInterval; }

 private:
  std::unique_ptr<ModbusClient> client_;
  TriggerLoop loop_;
};
