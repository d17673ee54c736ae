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

namespace modbus_test {

struct LogEntry {
  std::string level;
  std::string msg;
};

// Keeps each line's level and message.
class MemorySink final : public LogSink {
 public:
  Status write(std::string_view line) override {
    const auto json = nlohmann::json::parse(line);
    std::lock_guard lock(mu_);
    entries_.push_back({json.at("level").get<std::string>(), json.at("msg").get<std::string>()});
    return {};
  }
  std::vector<LogEntry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Messages only, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(e.msg);
    return out;
  }
  // "level msg" per line, for comparing sequences with their levels.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(e.level + " " + e.msg);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;
};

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
