// The line's devices, driven: the simulators a plan names (S7 PLC or Modbus device,
// barcode scanner, camera) and the WMS, started on the plan's addresses, with the
// trigger raised and dropped and each box's barcode put where the station reads it.
// Trigger reads the devices serve and reports the WMS receives go to the callbacks.
//
// Threads: the driving calls come from the line's thread; the callbacks run on the
// devices' connection threads. Errors of start(): a device that cannot listen, as
// "s7 PLC on 127.0.0.1:1102: listen ...: Address already in use".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "linesim/camera/camera_simulator.h"
#include "linesim/line/line_plan.h"
#include "linesim/modbus/modbus_simulator.h"
#include "linesim/s7/s7_plc_simulator.h"
#include "linesim/scanner/scanner_simulator.h"
#include "linesim/wms/wms_sim.h"

namespace linesim {

class LineDevices {
 public:
  struct Callbacks {
    // A read of the trigger was answered, set or not.
    std::function<void(bool set)> onTriggerRead;
    // The WMS received a report for `barcode` (the body itself when it was not the
    // service's JSON), with the picture URL it named.
    std::function<void(const std::string& barcode, const std::string& pictureUrl)> onReport;
  };

  // Starts every device of `plan` (which must outlive them) with the trigger down.
  [[nodiscard]] static Result<std::unique_ptr<LineDevices>> start(const LinePlan& plan, Callbacks callbacks);

  void setTrigger(bool on);
  // Puts `barcode` where the station reads it: in device memory, or as the scanner's
  // next reply (pushed at once when the scanner takes no command).
  void placeBarcode(const std::string& barcode);
  // The handshake word as the PLC program reads it from its own memory now: the ack byte
  // of the data block, or the ack holding register. 0 without a handshake.
  [[nodiscard]] uint16_t ack() const;
  // Puts `count` into the box counter (2 bytes, high first, in the data block, or the
  // holding register); nothing without one.
  void setBoxCounter(uint16_t count);
  [[nodiscard]] bool hasScanner() const { return scanner_ != nullptr; }
  [[nodiscard]] bool hasCamera() const { return camera_ != nullptr; }
  // Takes a picture with the camera, as a trigger by other means would.
  void shoot() { camera_->shoot(); }
  // Drops what the WMS and the scanner recorded (long runs need none of it).
  void clearRecords();

 private:
  LineDevices(const LinePlan& plan, Callbacks callbacks) : plan_(plan), callbacks_(std::move(callbacks)) {}
  Status startAll();
  void onS7Reply(std::span<const uint8_t> req, std::span<const uint8_t> reply);
  void onModbusReply(std::span<const uint8_t> req, std::span<const uint8_t> reply);

  const LinePlan& plan_;
  const Callbacks callbacks_;
  std::unique_ptr<WmsSimulator> wms_;
  std::unique_ptr<CameraSimulator> camera_;
  std::unique_ptr<ScannerSimulator> scanner_;
  std::unique_ptr<ModbusSimulator> modbus_;
  std::unique_ptr<S7PlcSimulator> s7_;
};

}  // namespace linesim
