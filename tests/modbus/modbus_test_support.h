// Helpers shared by the Modbus suites: a log sink that keeps entries in memory and a
// configuration for a device on loopback.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "log/logger.h"
#include "support/memory_sink.h"

namespace modbus_test {

using ::LogEntry;
using ::MemorySink;

// A `modbus` section for a device at 127.0.0.1:port: unit 1, trigger coil 0, barcode
// of up to 20 bytes in holding registers from 10, polled every 100 ms.
inline Config deviceConfig(uint16_t port) {
  Config config;
  config.Protocol = "modbus";
  config.Modbus.Host = "127.0.0.1";
  config.Modbus.Port = port;
  config.Modbus.SlaveID = 1;
  config.Modbus.ReadMillis = 100;
  config.Modbus.TriggerFunCode = 1;
  config.Modbus.TriggerAddr = 0;
  config.Modbus.TriggerValue = 1;
  config.Modbus.StringFunCode = 3;
  config.Modbus.StringAddr = 10;
  config.Modbus.StringMaxLength = 20;
  return config;
}

}  // namespace modbus_test
