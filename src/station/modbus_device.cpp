/*
 * Talks to one Modbus TCP device: it opens and closes the connection, reads the trigger, the box
 * counter and the barcode, and writes the handshake code. ModbusClient shares its
 * ModbusTriggerLink's connection and adds the barcode read on the link's client. Reads and writes
 * need a successful Connect first and otherwise return a LinkBroken error. A failed request leaves
 * the connected flag set, so the caller must call Disconnect before IsConnected turns false.
 */
#include "station/modbus_device.h"

#include <array>
#include <chrono>
#include <utility>

#include "modbus/frames.h"

ModbusTriggerLink::ModbusTriggerLink(ModbusLinkSettings settings, ModbusLogNames names, Logger& logger, Clock& clock)
    : settings_(std::move(settings)), names_(std::move(names)), logger_(logger), clock_(clock) {}

Status ModbusTriggerLink::Connect() {
  auto transport = std::make_unique<modbus::TcpTransport>(settings_.host, settings_.port,
                                                          static_cast<uint8_t>(settings_.slaveId), settings_.transport);
  // The new transport stays local until it is open, so a failure returns before any member has
  // changed.
  if (auto ok = transport->connect(); !ok) return std::unexpected(wrapError("连接Modbus设备失败", ok.error()));
  // The old client was built on the old transport, so it must go before the next line destroys
  // that transport.
  client_.reset();
  handler_ = std::move(transport);
  client_ = std::make_unique<modbus::Client>(*handler_);
  connected_ = true;
  logger_.infof("{} 成功连接到Modbus设备", names_.connect);
  return {};
}

void ModbusTriggerLink::Disconnect() {
  if (handler_) {
    if (auto ok = handler_->close(); !ok) logger_.warnf("{} 断开Modbus连接失败: {}", names_.disconnect, ok.error());
  }
  // Cleared even when the close failed. client_ is kept, so this flag and not the pointer tells
  // whether requests may be sent.
  connected_ = false;
  logger_.infof("{} 已断开Modbus连接", names_.disconnect);
}

Result<bool> ModbusTriggerLink::ReadTrigger() {
  if (!connected_) return fail(ErrorKind::LinkBroken, "Modbus未连接");
  const int64_t code = settings_.triggerFunCode;
  // Checked at full width, before the cast to uint8_t: a setting of 257 would otherwise be cut to
  // 1 and read a coil.
  if (code < 1 || code > 4) return failf(ErrorKind::Config, "不支持的触发位功能码: {}", code);
  const auto address = static_cast<uint16_t>(settings_.triggerAddr);
  auto values = client_->read(static_cast<uint8_t>(code), address, 1);
  const auto failure = [code](const Error& cause) {
    return std::unexpected(wrapError(fmt::format("读取触发位失败(FC{})", code), cause));
  };
  if (!values) return failure(values.error());

  bool level = false;
  std::string text;
  if (code == modbus::kReadCoils || code == modbus::kReadDiscreteInputs) {
    // The frame checks already hold the byte count to the quantity of 1; kept as a guard
    // so that a value is never read from a reply that does not hold it.
    if (values->empty()) return failure(Error{"modbus: response holds no value byte"});
    // Bits come packed with the first one lowest, so the single requested bit is bit 0 and the
    // rest of the byte is padding.
    level = ((*values)[0] & 0x01) != 0;
    text = fmt::format("FC{} addr={} value={}", code, address, level);
  } else {
    if (values->size() < 2) {
      return failure(Error{fmt::format("modbus: response holds {} value bytes, a register needs 2", values->size())});
    }
    // Registers arrive high byte first: bytes 0x01 0x02 give 0x0102, which is 258.
    const auto value = static_cast<uint16_t>((*values)[0] << 8 | (*values)[1]);
    // The setting is cut to 16 bits like the register, so -1 matches a reading of 65535. Any other
    // value counts as a low trigger.
    level = value == static_cast<uint16_t>(settings_.triggerValue);
    text = fmt::format("FC{} addr={} value={}", code, address, value);
  }
  logTriggerRead(text);
  return level;
}

void ModbusTriggerLink::logTriggerRead(const std::string& text) {
  // The text includes the value, so a changed reading reaches the throttle as a different text.
  if (readLog_.admit(text, clock_.now())) logger_.infof("{} 读取触发位: {}", names_.logTriggerRead, text);
}

// Call only when HasAckWord() is true: a negative register is not rejected here, and the cast
// would turn -1 into address 65535.
Status ModbusTriggerLink::WriteAck(uint16_t code) {
  if (!connected_) return fail(ErrorKind::LinkBroken, "Modbus未连接");
  // An unusable function setting is warned about at start and written as 6.
  const uint8_t function =
      settings_.ackFunCode == modbus::kWriteMultipleRegisters ? modbus::kWriteMultipleRegisters : modbus::kWriteSingleRegister;
  const std::array<uint16_t, 1> value{code};
  if (auto ok = client_->write(function, static_cast<uint16_t>(settings_.ackRegister), value); !ok) {
    return std::unexpected(wrapError(fmt::format("写入握手码失败(FC{})", function), ok.error()));
  }
  return {};
}

// Needs HasBoxCounter() to be true, for the same reason as the register in WriteAck.
Result<uint16_t> ModbusTriggerLink::ReadBoxCounter() {
  if (!connected_) return fail(ErrorKind::LinkBroken, "Modbus未连接");
  auto values = client_->readHoldingRegisters(static_cast<uint16_t>(settings_.boxCounterRegister), 1);
  if (!values) return std::unexpected(wrapError("读取箱计数失败", values.error()));
  // The frame checks hold the byte count to the quantity asked for.
  if (values->size() < 2) return fail(ErrorKind::Malformed, "读取箱计数失败: modbus: response holds no register");
  return static_cast<uint16_t>((*values)[0] << 8 | (*values)[1]);
}

ModbusClient::ModbusClient(ModbusLinkSettings link, ModbusStringSettings string, Logger& logger, Clock& clock)
    : link_(std::move(link), modbusClientLogNames(), logger, clock), string_(string) {}

std::chrono::nanoseconds longestModbusBarcodeRead(const modbus::TransportOptions& transport) {
  return modbus::longestRequest(transport);
}

Result<std::string> ModbusClient::ReadBarcodeString() {
  // Must come before the use of link_.client(), which is null until the first successful Connect.
  if (!link_.IsConnected()) return fail(ErrorKind::LinkBroken, "Modbus未连接");
  const int64_t n = string_.maxLength;
  // A register holds two characters, so an odd length rounds up: 5 bytes need 3 registers, and the
  // loop below drops the sixth byte.
  const int64_t quantity = n / 2 + n % 2;  // (n + 1) / 2 without overflow at the top of int64
  if (string_.funCode != modbus::kReadHoldingRegisters && string_.funCode != modbus::kReadInputRegisters) {
    return failf(ErrorKind::Config, "不支持的字符串读取功能码: {}", string_.funCode);
  }
  auto values =
      link_.client()->read(static_cast<uint8_t>(string_.funCode), static_cast<uint16_t>(string_.addr), quantity);
  if (!values) return std::unexpected(wrapError("读取条码字符串失败", values.error()));
  std::string text;
  for (const uint8_t byte : *values) {
    // Bytes 'A' 'B' 0 'C' give "AB". A leading zero byte gives an empty text, which is a success
    // and not an error. The std::cmp call compares the unsigned size with the signed n by value.
    if (byte == 0 || std::cmp_greater_equal(text.size(), n)) break;
    text.push_back(static_cast<char>(byte));
  }
  return text;
}

// The values are matched to the members of ModbusLinkSettings by position. Neighbouring members
// share the type int64_t, so a swapped pair would still compile; keep both orders in step.
ModbusLinkSettings modbusLinkSettings(const ModbusConfig& config, modbus::TransportOptions transport) {
  return ModbusLinkSettings{config.Host,        config.Port,         config.SlaveID,      config.TriggerFunCode,
                            config.TriggerAddr, config.TriggerValue, config.AckRegister, config.AckFunCode,
                            config.BoxCounterRegister, transport};
}

ModbusStringSettings modbusStringSettings(const ModbusConfig& config) {
  return ModbusStringSettings{config.StringFunCode, config.StringAddr, modbusBarcodeBytes(config)};
}

ModbusLogNames modbusClientLogNames() {
  return ModbusLogNames{"ModbusClient.Connect", "ModbusClient.Disconnect", "ModbusClient.logTriggerRead"};
}

std::unique_ptr<ModbusClient> NewModbusClient(const Config& config, Logger& logger, Clock& clock,
                                              modbus::TransportOptions transport) {
  return std::make_unique<ModbusClient>(modbusLinkSettings(config.Modbus, transport),
                                        modbusStringSettings(config.Modbus), logger, clock);
}
