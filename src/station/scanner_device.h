// The two devices of the scanner station: the Modbus device that supplies the trigger
// and the network barcode scanner that supplies the barcode.
//
// The Modbus side is a ModbusTriggerLink built from the `scanner` section, logging under
// the ScannerClient names; it is the station's TriggerDevice. The scanner side is a
// plain TCP connection with a buffered reader: ReadBarcode sends `barcode_command` as
// configured and reads one reply up to and including the first byte of
// `barcode_delimiter`, within `read_timeout_seconds` for the whole reply. A reply longer
// than kMaxReplyBytes fails like a read error.
//
// With a command, the reply read after it must be its answer: before the command goes
// out, every byte left from earlier (buffered beyond the last reply or waiting on the
// socket) is dropped, and when whole replies were among them (a scanner that answered
// one command many times over) the connection is replaced by a new one, since more of
// them may still be on the way. Without a command the scanner speaks on its own, so
// whatever it sent is read in order, buffered replies first.
//
// Neither side retries or sleeps, and the only reconnect of its own is the one above:
// the station loop does the rest. Driven by
// one station thread; not thread-safe. `config` and `logger` must outlive the client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "log/logger.h"
#include "net/delimited_reader.h"
#include "net/tcp_stream.h"
#include "station/modbus_device.h"

struct ScannerOptions {
  // Limit for name resolution and connecting to the scanner together.
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(2);
  // Length of one second of scanner.read_timeout_seconds (the reply deadline, and the
  // limit for sending the command); tests shorten it.
  std::chrono::nanoseconds readTimeoutUnit = std::chrono::seconds(1);
  modbus::TransportOptions modbus;
};

// The longest exchange of ReadBarcode on an open connection: sending the command and
// reading the reply, each within scanner.read_timeout_seconds (taken as 0..one day) of
// `options`' unit. Connecting the scanner is options.connectTimeout more.
[[nodiscard]] std::chrono::nanoseconds longestScannerExchange(const ScannerConfig& config,
                                                              const ScannerOptions& options = {});

class ScannerClient final : public TriggerDevice {
 public:
  // Longest reply accepted, delimiter included.
  static constexpr size_t kMaxReplyBytes = 64 * 1024;
  // Buffer of the reader over the scanner connection.
  static constexpr size_t kReaderBufferBytes = 4096;

  // Opens nothing.
  ScannerClient(const Config& config, Logger& logger, Clock& clock, ScannerOptions options = {});

  // Modbus side (the trigger device). Errors as ModbusTriggerLink's.
  [[nodiscard]] bool IsConnected() const override { return modbus_.IsConnected(); }
  [[nodiscard]] Status ConnectModbus() { return modbus_.Connect(); }
  void DisconnectModbus() { modbus_.Disconnect(); }
  [[nodiscard]] Status Connect() override { return ConnectModbus(); }
  void Disconnect() override { DisconnectModbus(); }
  [[nodiscard]] Result<bool> ReadTrigger() override { return modbus_.ReadTrigger(); }
  [[nodiscard]] bool HasAckWord() const override { return modbus_.HasAckWord(); }
  [[nodiscard]] Status WriteAck(uint16_t code) override { return modbus_.WriteAck(code); }
  [[nodiscard]] bool HasBoxCounter() const override { return modbus_.HasBoxCounter(); }
  [[nodiscard]] Result<uint16_t> ReadBoxCounter() override { return modbus_.ReadBoxCounter(); }

  // Scanner side.
  [[nodiscard]] bool IsScannerConnected() const { return scannerConn_.has_value(); }
  // Opens a new connection with a new, empty reader; call only while none is open.
  // Error "连接扫码枪失败: <cause>"; the client is unchanged then.
  [[nodiscard]] Status ConnectScanner();
  // Closes and forgets the connection and the bytes buffered; never fails.
  void DisconnectScanner();
  // Drops what is left from earlier (see above), sends the command and returns the next
  // reply less its last byte (the delimiter). Errors "扫码枪未连接", "连接扫码枪失败:
  // <cause>" (the new connection after dropped replies failed), "发送触发命令失败: <cause>",
  // "读取扫码枪响应失败: <cause>" (deadline passed, end of stream, reset, or a reply
  // longer than kMaxReplyBytes); a failed send or read disconnects the scanner.
  [[nodiscard]] Result<std::string> ReadBarcode();

 private:
  [[nodiscard]] net::Deadline ioDeadline() const;
  // Before a command: drops the bytes left from earlier and, when whole replies were among
  // them, reconnects. Fails only with ConnectScanner's error, leaving no connection.
  [[nodiscard]] Status dropEarlierReplies(uint8_t delimiter);

  const Config& config_;
  Logger& logger_;
  const ScannerOptions options_;
  ModbusTriggerLink modbus_;
  // Present together: the connection and the reader over it.
  std::optional<net::TcpStream> scannerConn_;
  std::optional<net::DelimitedReader> scannerReader_;
};

// Link settings from the `scanner` section and the ScannerClient log names.
[[nodiscard]] ModbusLinkSettings scannerModbusSettings(const ScannerConfig& config,
                                                       modbus::TransportOptions transport = {});
[[nodiscard]] ModbusLogNames scannerClientLogNames();
