// The Modbus device side of a station: connection, trigger read and barcode read.
//
// ModbusTriggerLink holds what every station with a Modbus trigger shares: the
// transport and client of one device, the connected flag, the trigger read by function
// code 1..4 and the trigger read-log throttle. It is built from ModbusLinkSettings and
// the names its log lines carry, so the Modbus station and the scanner station use the
// same code with their own settings and names. ModbusClient is the Modbus station's
// device: a link plus the barcode read from registers.
//
// Neither retries or sleeps; the station loop owns that. Both are driven by one station
// thread and are not thread-safe; the transport's idle timer is the only other thread
// that touches the connection, under the transport's own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "log/logger.h"
#include "modbus/modbus_tcp.h"
#include "station/trigger_device.h"

struct ModbusLinkSettings {
  std::string host;
  int64_t port = 502;
  int64_t slaveId = 0;  // low 8 bits are sent
  int64_t triggerFunCode = 0;
  int64_t triggerAddr = 0;   // low 16 bits are sent and logged
  int64_t triggerValue = 0;  // low 16 bits compared, codes 3 and 4
  // Handshake register (written by ackFunCode, 6 or 16) and box counter register (read by
  // function 3); negative: none.
  int64_t ackRegister = kSettingOff;
  int64_t ackFunCode = kDefaultAckFunCode;
  int64_t boxCounterRegister = kSettingOff;
  modbus::TransportOptions transport;
};

// The texts that start the link's log lines: type and operation names.
struct ModbusLogNames {
  std::string connect;         // "ModbusClient.Connect"
  std::string disconnect;      // "ModbusClient.Disconnect"
  std::string logTriggerRead;  // "ModbusClient.logTriggerRead"
};

class ModbusTriggerLink {
 public:
  ModbusTriggerLink(ModbusLinkSettings settings, ModbusLogNames names, Logger& logger, Clock& clock);

  [[nodiscard]] bool IsConnected() const { return connected_; }

  // Makes a new transport and opens its connection now. Error "连接Modbus设备失败: <cause>";
  // on failure the previous transport, client and connected flag stay as they were.
  [[nodiscard]] Status Connect();
  // Closes the connection (a failed close is logged as a warning), clears the
  // connected flag and logs that it did, on every call.
  void Disconnect();

  // Reads the trigger level by the configured function code and logs the reading
  // through the throttle. Errors "Modbus未连接", "不支持的触发位功能码: <code>",
  // "读取触发位失败(FCn): <cause>".
  [[nodiscard]] Result<bool> ReadTrigger();

  // Logs the reading `text` through the trigger read-log throttle.
  void logTriggerRead(const std::string& text);

  [[nodiscard]] bool HasAckWord() const { return settings_.ackRegister >= 0; }
  // Writes `code` to the handshake register by its function (6 unless it is 16). Errors
  // "Modbus未连接", "写入握手码失败(FCn): <cause>".
  [[nodiscard]] Status WriteAck(uint16_t code);
  [[nodiscard]] bool HasBoxCounter() const { return settings_.boxCounterRegister >= 0; }
  // The box counter register (function 3). Errors "Modbus未连接", "读取箱计数失败: <cause>".
  [[nodiscard]] Result<uint16_t> ReadBoxCounter();

  // The client of the current transport; null before the first successful Connect.
  [[nodiscard]] modbus::Client* client() { return client_.get(); }
  [[nodiscard]] const ModbusLinkSettings& settings() const { return settings_; }

 private:
  const ModbusLinkSettings settings_;
  const ModbusLogNames names_;
  Logger& logger_;
  Clock& clock_;
  std::unique_ptr<modbus::TcpTransport> handler_;
  std::unique_ptr<modbus::Client> client_;
  bool connected_ = false;
  TriggerLogThrottle readLog_;
};

struct ModbusStringSettings {
  int64_t funCode = 0;    // 3 or 4
  int64_t addr = 0;       // low 16 bits are sent
  int64_t maxLength = 0;  // bytes, as modbusBarcodeBytes gives them
};

// The longest ReadBarcodeString: its one read request running into the time-out.
[[nodiscard]] std::chrono::nanoseconds longestModbusBarcodeRead(const modbus::TransportOptions& transport = {});

class ModbusClient final : public BarcodeDevice {
 public:
  ModbusClient(ModbusLinkSettings link, ModbusStringSettings string, Logger& logger, Clock& clock);

  [[nodiscard]] bool IsConnected() const override { return link_.IsConnected(); }
  [[nodiscard]] Status Connect() override { return link_.Connect(); }
  void Disconnect() override { link_.Disconnect(); }
  [[nodiscard]] Result<bool> ReadTrigger() override { return link_.ReadTrigger(); }
  [[nodiscard]] bool HasAckWord() const override { return link_.HasAckWord(); }
  [[nodiscard]] Status WriteAck(uint16_t code) override { return link_.WriteAck(code); }
  [[nodiscard]] bool HasBoxCounter() const override { return link_.HasBoxCounter(); }
  [[nodiscard]] Result<uint16_t> ReadBoxCounter() override { return link_.ReadBoxCounter(); }

  // Reads the barcode text from registers: high byte first, cut at the first zero byte
  // and at the maximum length. Errors "Modbus未连接", "不支持的字符串读取功能码: <code>",
  // "读取条码字符串失败: <cause>" (a maximum length above 250 fails here with the
  // quantity text).
  [[nodiscard]] Result<std::string> ReadBarcodeString() override;

 private:
  ModbusTriggerLink link_;
  const ModbusStringSettings string_;
};

// Link settings and log names from the `modbus` section, for the Modbus station.
[[nodiscard]] ModbusLinkSettings modbusLinkSettings(const ModbusConfig& config,
                                                    modbus::TransportOptions transport = {});
[[nodiscard]] ModbusStringSettings modbusStringSettings(const ModbusConfig& config);
[[nodiscard]] ModbusLogNames modbusClientLogNames();

// The Modbus station's client from `config.Modbus`; opens nothing.
[[nodiscard]] std::unique_ptr<ModbusClient> NewModbusClient(const Config& config, Logger& logger, Clock& clock,
                                                            modbus::TransportOptions transport = {});
