// PLCClient: the S7 station's access to its PLC, one connection of our S7 client.
//
// Connect() opens a fresh S7 transport (TCP, COTP connection request, communication
// set-up) for s7.host:s7.port, rack and slot; ReadTrigger() reads the trigger bytes
// and applies the read-log throttle; ReadBarcodeString() reads the barcode bytes up to
// the first zero byte. The client never retries; the station loop decides.
//
// Owned and used by the station loop only; not thread-safe. The transport's idle timer
// may close the socket in the background; IsConnected() still reports this record's own
// view until a read fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "log/logger.h"
#include "s7/s7_client.h"
#include "station/trigger_device.h"

// Largest barcode read: the request's 24-bit bit address reaches 2^21 bytes.
inline constexpr int64_t kMaxS7StringLength = int64_t{1} << 21;

// The longest ReadBarcodeString: every read request of s7.string_max_length bytes (taken as
// 0..one day's worth) running into the time-out of `options`.
[[nodiscard]] std::chrono::nanoseconds longestS7BarcodeRead(const S7Config& config,
                                                            const s7::ClientOptions& options = {});

class PLCClient final : public BarcodeDevice {
 public:
  // Opens nothing. `options` carries the transport's time-outs (10 s in production).
  PLCClient(const Config& config, Logger& logger, Clock& clock, s7::ClientOptions options = {});

  [[nodiscard]] bool IsConnected() const override { return connected_; }

  // Opens a new connection and, on success, replaces the previous one. Error:
  // "连接PLC失败: <cause>"; on error the previous state is kept.
  [[nodiscard]] Status Connect() override;

  // Closes the current connection, if any, and clears the connected flag; logs every call.
  void Disconnect() override;

  // The trigger level of the two bytes at s7.trigger_byte of s7.db (of the one byte
  // there when s7.trigger_bytes is 1). Errors: "PLC未连接",
  // "读取触发位失败: <cause>".
  [[nodiscard]] Result<bool> ReadTrigger() override;

  // The s7.string_max_length bytes at s7.string_addr, cut before the first zero byte.
  // Errors: "PLC未连接", "读取字符串失败: <cause>" (also for a length setting outside
  // 0..2^21, naming the key and value).
  [[nodiscard]] Result<std::string> ReadBarcodeString() override;

  // The handshake byte at s7.ack_byte of s7.db (the code's low byte is written), and the
  // box counter, a big-endian word at s7.box_counter_byte; each when set (not negative).
  [[nodiscard]] bool HasAckWord() const override { return config_.S7.AckByte >= 0; }
  [[nodiscard]] Status WriteAck(uint16_t code) override;
  [[nodiscard]] bool HasBoxCounter() const override { return config_.S7.BoxCounterByte >= 0; }
  [[nodiscard]] Result<uint16_t> ReadBoxCounter() override;

 private:
  const Config& config_;
  Logger& logger_;
  Clock& clock_;
  const s7::ClientOptions options_;

  std::shared_ptr<s7::Client> client_;      // absent until the first successful Connect
  std::shared_ptr<s7::Transport> handler_;  // the transport of client_, closed by Disconnect
  bool connected_ = false;
  TriggerLogThrottle readLog_;
};

[[nodiscard]] std::unique_ptr<PLCClient> NewPLCClient(const Config& config, Logger& logger, Clock& clock,
                                                      s7::ClientOptions options = {});

// The trigger level: bit `bit` (0..7) set in either byte; false for any other bit number.
[[nodiscard]] bool triggerLevel(std::span<const uint8_t, 2> bytes, int64_t bit);

// The cause for a barcode length setting outside 0..2^21, or empty when it is usable.
[[nodiscard]] std::string stringLengthFault(int64_t length);
