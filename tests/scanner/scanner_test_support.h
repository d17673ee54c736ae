// Helpers for the scanner suites: a `scanner` section for devices on loopback and the
// options that keep a silent scanner from holding a test long.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/config.h"
#include "station/scanner_device.h"

namespace scannertest {

using namespace std::chrono_literals;

// A `scanner` section for a Modbus device and a scanner on 127.0.0.1: unit 1, trigger
// coil 0, polled every 100 ms; command "T", delimiter "$", 10 time units per reply, 3
// attempts per event, no pattern, no camera.
inline Config scannerConfig(uint16_t modbusPort, uint16_t scannerPort) {
  Config config;
  config.Protocol = "scanner";
  ScannerConfig& s = config.Scanner;
  s.Host = "127.0.0.1";
  s.Port = modbusPort;
  s.SlaveID = 1;
  s.ReadMillis = 100;
  s.TriggerFunCode = 1;
  s.TriggerAddr = 0;
  s.TriggerValue = 1;
  s.ScannerHost = "127.0.0.1";
  s.ScannerPort = scannerPort;
  s.BarcodeCommand = "T";
  s.BarcodeDelimiter = "$";
  s.ReadTimeoutSeconds = 10;
  s.MaxRetry = 3;
  return config;
}

// A reply deadline of read_timeout_seconds x 50 ms: half a second with the section above.
inline ScannerOptions shortReads() {
  ScannerOptions o;
  o.readTimeoutUnit = 50ms;
  return o;
}

}  // namespace scannertest
