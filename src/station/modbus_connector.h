// The "modbus" station: polls a Modbus TCP device's trigger and, on its rising edge,
// reads the barcode from the device's registers and reports it.
//
// ModbusStation is one station's state (its ModbusClient) and one pass of its loop,
// pollOnce(), which also takes the pass's pauses through the injected clock; it is
// driven by one thread. ModbusConnector::Start builds the production station and runs
// pollOnce() forever.
#pragma once

#include <chrono>
#include <memory>

#include "core/clock.h"
#include "core/config.h"
#include "log/logger.h"
#include "modbus/modbus_tcp.h"
#include "station/modbus_client.h"
#include "station/plc_connector.h"

// The poll interval: `readMillis` milliseconds, at least 100.
[[nodiscard]] std::chrono::milliseconds modbusPollInterval(int64_t readMillis);

class ModbusStation {
 public:
  // `report` receives each non-empty barcode with an empty picture URL and returns when
  // the report is done or given up.
  ModbusStation(const Config& config, Logger& logger, Clock& clock, ReportFn report,
                modbus::TransportOptions transport = {});

  // One pass: connect if needed, read the trigger, on a rising edge read and report
  // the barcode, then sleep the poll interval (3 seconds after a failure instead).
  void pollOnce();

  [[nodiscard]] ModbusClient& client() { return *client_; }
  [[nodiscard]] std::chrono::milliseconds pollInterval() const { return pollInterval_; }

 private:
  // Drops the connection after a failed read and waits before the next pass reconnects.
  void disconnectAndWait();

  Logger& logger_;
  Clock& clock_;
  ReportFn report_;
  std::unique_ptr<ModbusClient> client_;
  const std::chrono::milliseconds pollInterval_;
};

class ModbusConnector final : public IPlcConnector {
 public:
  void Start(const Config& config, Logger& logger) override;
};
