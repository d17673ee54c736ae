// What `linesim line` plays, worked out from the service's own configuration: which
// devices, on which loopback addresses, where each barcode goes and how the trigger is
// raised, how often the station polls, and where the WMS listens.
//
// planLine() is a pure function (thread-safe). It refuses what the line cannot play with
// an error whose text names the setting, its value and the reason, e.g.
// "s7.host \"10.0.0.5\" is not a loopback address: the line plays its devices on this
// machine only (127.0.0.1, localhost)"; other texts: "... port N is outside 1-65535",
// "wms.api_url ...: the simulated WMS speaks plain http only", "s7.trigger_bit N ... never
// reads true", "... function code N ...", "... string_max_length N is shorter than the
// line's barcodes (M bytes)", "scanner.barcode_regex ... rejects the line's barcodes such
// as X", "camera.watch_dir_base is empty", "s7.ack_byte N overlaps ...",
// "modbus.ack_register N lies inside the barcode registers A-B".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/error.h"

namespace linesim {

struct LineEndpoint {
  std::string host;  // an IPv4 loopback address
  uint16_t port = 0;
};

struct LinePlan {
  // The station the service runs, as core decides it from `protocol`.
  using Station = StationKind;
  Station station = Station::S7;
  std::chrono::milliseconds poll{1000};  // the station's poll interval
  // The trigger device: the S7 PLC, or the Modbus device of "modbus" and "scanner".
  LineEndpoint trigger;
  uint16_t db = 0;              // S7: data block of trigger and barcode
  size_t triggerByte = 0;       // S7
  unsigned triggerBit = 0;      // S7
  size_t triggerBytes = 2;      // S7: how many bytes from triggerByte the station reads
  uint8_t triggerFunction = 0;  // Modbus: 1 coil, 2 discrete input, 3/4 register
  uint16_t triggerAddr = 0;     // Modbus
  uint16_t triggerValue = 0;    // Modbus registers: the value that means "set"
  // Barcode in device memory (S7, Modbus): where and how many bytes the station reads.
  uint8_t stringFunction = 0;  // Modbus: 3 holding, 4 input registers
  size_t stringAddr = 0;
  size_t stringLength = 0;
  // Barcode scanner ("scanner").
  LineEndpoint scanner;
  std::string scannerCommand;
  char delimiter = '$';
  // Camera ("scanner" with enable_camera).
  bool camera = false;
  LineEndpoint cameraAt;
  std::string shotCommand, successString, watchDir, subdir, dataDir, urlPrefix;
  std::chrono::seconds fileWait{0};  // the service's pause before it looks for the file
  // Handshake with the station, played from the PLC program's side (none: off). S7: the
  // byte of `db` the station writes its codes to, and the 2-byte big-endian box counter
  // in `db`; Modbus: holding registers of the trigger device for both.
  std::optional<size_t> ackAt;
  std::optional<size_t> counterAt;
  uint8_t ackFunction = 6;  // Modbus: how the station writes its code (6 or 16)
  // How long the PLC program holds a box's trigger for a final code by default: more than
  // the service may take for one box with the configured read, photo and report bounds.
  std::chrono::milliseconds answerBound{0};
  // WMS.
  std::string wmsHost;
  uint16_t wmsPort = 0;
  std::string wmsUrl;  // as configured
};

// The barcode of box `number` (from 1) in a run started at `stamp` (local hhmmss): "B",
// the stamp and the number in at least four digits, so every box of a run differs.
[[nodiscard]] std::string lineBarcode(const std::string& stamp, size_t number);

[[nodiscard]] Result<LinePlan> planLine(const Config& config);

}  // namespace linesim
