// The S7 station: polls a trigger bit in a data block of an S7 PLC once a second and,
// on its rising edge, reads the barcode from the same data block and reports it.
//
// S7Connector is the trigger loop configured for a PLCClient: a failed barcode read is
// not retried until the trigger has fallen and risen again. Start runs it, until the stop, with
// the shared context. A station is used by one thread only.
#pragma once

#include <memory>

#include "station/s7_device.h"
#include "station/station.h"
#include "station/trigger_loop.h"

class S7Connector final : public IPlcConnector {
 public:
  // Logs one warning per setting outside what the station can use (a negative trigger
  // bit, a barcode length outside 0..2^21) and what follows from it. Opens nothing.
  // `context` must outlive the station.
  explicit S7Connector(const StationContext& context, s7::ClientOptions options = {});

  // One pass: connect if needed, read the trigger, act on a rising edge, remember the
  // level, sleep (1 s, or 3 s after a failed connect or trigger read).
  void pollOnce() { loop_.pollOnce(); }

  void Start() override;

  [[nodiscard]] PLCClient& plc() { return *plc_; }

 private:
  std::unique_ptr<PLCClient> plc_;
  TriggerLoop loop_;
};
