// The S7 station: polls a trigger bit in a data block of an S7 PLC once a second and,
// on its rising edge, reads the barcode from the same data block and reports it.
//
// S7Station holds the station's state (its PLCClient) and runs one pass of the loop per
// pollOnce(), sleeping through the injected clock; S7Connector::Start builds the WMS
// client and a station that reports through it, then loops forever. A station is used
// by one thread only.
#pragma once

#include <memory>

#include "core/clock.h"
#include "station/plc_client.h"
#include "station/plc_connector.h"

class S7Station {
 public:
  // Logs one warning per setting outside what the station can use (a negative trigger
  // bit, a barcode length outside 0..2^21) and what follows from it.
  S7Station(const Config& config, Logger& logger, Clock& clock, ReportFn report,
            s7::ClientOptions options = {});

  // One pass: connect if needed, read the trigger, act on a rising edge, remember the
  // level, sleep (1 s, or 3 s after a failed connect or trigger read).
  void pollOnce();

  [[nodiscard]] PLCClient& plc() { return *plc_; }

 private:
  Logger& logger_;
  Clock& clock_;
  ReportFn report_;
  std::unique_ptr<PLCClient> plc_;
};

class S7Connector final : public IPlcConnector {
 public:
  void Start(const Config& config, Logger& logger) override;
};
