// How long the station can be busy, from the configuration: the longest time it looks
// away from the trigger per container, and the bound of one pass beyond which the health
// check calls the station stalled.
//
// Looking away per container is the time between the trigger read that saw the rising
// edge and the next trigger read: the barcode read with its retries and pauses, the
// photo (with the HTTP shot API's running and waiting shots ahead of it), the WMS
// attempts with their time-outs and pauses (one attempt when a redelivery sends the
// journal), the PLC handshake's writes (busy and the final code) and the box counter read,
// the poll pause, and the next trigger read; when all that outlasts the
// device link's idle close, also the reconnect it then takes. A pass is at most that
// plus connecting the links. Settings outside sensible ranges are clamped, and the sums
// and products stop at the largest duration rather than overflow. A fixed slack of 30
// seconds covers scheduling and disk.
//
// Each part comes from the module that does the waiting (the devices' longest reads and
// connects, the camera's longestShot, the report's longestReport, the loop's pauses); this
// file only adds them up.
#pragma once

#include <chrono>
#include <string>

#include "camera/camera_client.h"
#include "core/config.h"
#include "modbus/modbus_tcp.h"
#include "s7/s7_client.h"
#include "station/scanner_device.h"
#include "wms/report.h"
#include "wms/wms_client.h"

inline constexpr std::chrono::seconds kStationPassSlack{30};

// The parts of the longest look-away per container.
struct LookAway {
  std::chrono::nanoseconds barcode{};    // barcode read, its retries and their pauses
  std::chrono::nanoseconds photo{};      // the photo, shots of the HTTP API ahead of it included
  std::chrono::nanoseconds report{};     // WMS attempts, time-outs and pauses
  std::chrono::nanoseconds poll{};       // the pause that ends the pass
  std::chrono::nanoseconds trigger{};    // the next trigger read
  std::chrono::nanoseconds reconnect{};  // re-opening a link the idle close shut meanwhile
  std::chrono::nanoseconds handshake{};  // the PLC handshake's writes and the box counter read
  int reportAttempts = kReportAttempts;

  // The sum of the parts, at most nanoseconds::max().
  [[nodiscard]] std::chrono::nanoseconds total() const;
};

// The devices' time-outs the bound counts: production's, unless a test shortens them.
struct StationDeviceOptions {
  s7::ClientOptions s7;             // the S7 station's PLC
  modbus::TransportOptions modbus;  // the Modbus station's device
  ScannerOptions scanner;           // the scanner station's scanner and its Modbus device
  CameraOptions camera;             // the scanner station's camera
};

// `reportAttempts` as in ReportPolicy.
[[nodiscard]] LookAway longestLookAway(const Config& config, const WMSClientOptions& wms = {},
                                       int reportAttempts = kReportAttempts, const StationDeviceOptions& devices = {});
// "<total> s (barcode <n> s, photo <n> s, WMS <n> s in <k> attempt(s), poll <n> s, trigger
// read <n> s, reconnect <n> s)", seconds with up to one decimal; ", handshake <n> s" before
// the bracket closes when the station writes handshake codes or reads a box counter.
[[nodiscard]] std::string lookAwayText(const LookAway& lookAway);

[[nodiscard]] std::chrono::nanoseconds longestStationPass(const Config& config, const WMSClientOptions& wms = {},
                                                          int reportAttempts = kReportAttempts,
                                                          const StationDeviceOptions& devices = {});
