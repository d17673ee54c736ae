// What a station loop needs from the device that supplies its trigger.
//
// TriggerDevice is the connect / disconnect / read-trigger face of a device client
// (PLCClient, the Modbus trigger link), with the optional handshake word the station
// writes its codes to and the optional box counter it reads at each rising edge;
// BarcodeDevice adds the barcode read from device memory. Each device record also holds the station's rising-edge memory,
// lastTriggerState, which only its station loop reads and writes.
//
// TriggerLogThrottle is the read-log rule every trigger reader shares: an unchanged
// reading is logged once, and again only after a pause of more than 30 seconds between
// two reads.
//
// None of these is thread-safe: a device is driven by its one station thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

class TriggerDevice {
 public:
  virtual ~TriggerDevice() = default;

  [[nodiscard]] virtual bool IsConnected() const = 0;
  // Opens a fresh connection; on error the previous state is kept.
  [[nodiscard]] virtual Status Connect() = 0;
  // Closes the connection, if any, and clears the connected flag.
  virtual void Disconnect() = 0;
  // The trigger level; logs the reading through the device's throttle.
  [[nodiscard]] virtual Result<bool> ReadTrigger() = 0;

  // Whether the device has a handshake word configured (station/handshake_codes.h).
  [[nodiscard]] virtual bool HasAckWord() const { return false; }
  // Writes `code` to the handshake word. Errors: the device's "not connected" text,
  // "写入握手码失败: <cause>".
  [[nodiscard]] virtual Status WriteAck(uint16_t code) {
    (void)code;
    return fail(ErrorKind::Config, "未配置握手字");
  }
  // Whether the device has a box counter configured.
  [[nodiscard]] virtual bool HasBoxCounter() const { return false; }
  // The box counter's value. Errors: the device's "not connected" text, "读取箱计数失败: <cause>".
  [[nodiscard]] virtual Result<uint16_t> ReadBoxCounter() { return fail(ErrorKind::Config, "未配置箱计数"); }

  [[nodiscard]] bool lastTriggerState() const { return lastTriggerState_; }
  void setLastTriggerState(bool level) { lastTriggerState_ = level; }

 private:
  bool lastTriggerState_ = false;
};

class BarcodeDevice : public TriggerDevice {
 public:
  // The barcode text held in device memory; empty when the device holds none.
  [[nodiscard]] virtual Result<std::string> ReadBarcodeString() = 0;
};

class TriggerLogThrottle {
 public:
  // How long an unchanged reading stays out of the log.
  static constexpr std::chrono::seconds kQuietPeriod{30};

  // Whether the reading `text`, taken at `now`, is to be logged: it differs from the
  // last logged text, or the previous reading is more than kQuietPeriod before `now`.
  // Remembers `now` as the previous reading either way, and `text` when it is logged.
  [[nodiscard]] bool admit(std::string_view text, Clock::WallTime now) {
    const bool log = text != lastText_ || now - lastTime_ > kQuietPeriod;
    if (log) lastText_.assign(text);
    lastTime_ = now;
    return log;
  }

 private:
  Clock::WallTime lastTime_{};
  std::string lastText_;
};
