/*
 * Reads and writes the S7 station's data block over one connection at a time. Connect builds the
 * transport and client that the other calls use, and the connected flag gates each of them:
 * without it they fail before touching the client. A failed read or write does not clear the flag;
 * the caller has to call Disconnect.
 */
#include "station/s7_device.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/duration_sum.h"

PLCClient::PLCClient(const Config& config, Logger& logger, Clock& clock, s7::ClientOptions options)
    : config_(config), logger_(logger), clock_(clock), options_(std::move(options)) {}

Status PLCClient::Connect() {
  const auto& s7cfg = config_.S7;
  auto transport = std::make_shared<s7::Transport>(s7cfg.Host, s7cfg.Port, s7cfg.Rack, s7cfg.Slot, options_);
  // Members change only after this succeeds, so a failed connect leaves the previous client,
  // transport and flag as they were.
  if (auto ok = transport->connect(); !ok) return std::unexpected(wrapError("连接PLC失败", ok.error()));
  client_ = std::make_shared<s7::Client>(transport);
  handler_ = std::move(transport);
  connected_ = true;
  logger_.infof("PLCClient.Connect 成功连接到PLC");
  return {};
}

void PLCClient::Disconnect() {
  // The result of closing is ignored, and the closed transport stays in place until the next
  // successful Connect replaces it.
  if (handler_) (void)handler_->close();
  connected_ = false;
  logger_.infof("PLCClient.Disconnect 已断开PLC连接");
}

Result<bool> PLCClient::ReadTrigger() {
  if (!connected_) return fail(ErrorKind::LinkBroken, "PLC未连接");
  std::array<uint8_t, 2> bytes{};
  // One byte when the next one holds something else, else both.
  const std::span<uint8_t> read(bytes.data(), static_cast<size_t>(s7TriggerBytes(config_.S7)));
  if (auto ok = client_->readDB(config_.S7.DB, config_.S7.TriggerByte, read); !ok) {
    return std::unexpected(wrapError("读取触发位失败", ok.error()));
  }
  if (const std::string text = bytesText(read); readLog_.admit(text, clock_.now())) {
    logger_.infof("PLCClient.ReadTrigger 成功读取触发位 {}", text);
  }
  // A byte not read stays 0 and sets nothing.
  return triggerLevel(bytes, config_.S7.TriggerBit);
}

// Multiplies the number of read requests by the longest single one, stopping at the largest
// duration instead of overflowing.
std::chrono::nanoseconds longestS7BarcodeRead(const S7Config& config, const s7::ClientOptions& options) {
  return saturatingTimes(s7::readRequests(boundedSetting(config.StringMaxLength)), s7::longestRequest(options));
}

Result<std::string> PLCClient::ReadBarcodeString() {
  if (!connected_) return fail(ErrorKind::LinkBroken, "PLC未连接");
  const int64_t length = config_.S7.StringMaxLength;
  // Checked before the buffer is sized, because a negative length cast to size_t would ask for an
  // enormous allocation.
  if (std::string fault = stringLengthFault(length); !fault.empty()) {
    return std::unexpected(wrapError("读取字符串失败", Error{std::move(fault)}));
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  if (auto ok = client_->readDB(config_.S7.DB, config_.S7.StringAddr, bytes); !ok) {
    return std::unexpected(wrapError("读取字符串失败", ok.error()));
  }
  // The bytes 'A', '1', 0, 'X' give "A1"; without a zero byte the full configured length is
  // returned.
  const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
  return std::string(bytes.begin(), end);
}

Status PLCClient::WriteAck(uint16_t code) {
  if (!connected_) return fail(ErrorKind::LinkBroken, "PLC未连接");
  // Only the low byte fits: code 0x0102 writes 0x02. Callers check HasAckWord first, since a
  // negative address is not caught here.
  const std::array<uint8_t, 1> byte{static_cast<uint8_t>(code)};
  if (auto ok = client_->writeDB(config_.S7.DB, config_.S7.AckByte, byte); !ok) {
    return std::unexpected(wrapError("写入握手码失败", ok.error()));
  }
  return {};
}

Result<uint16_t> PLCClient::ReadBoxCounter() {
  if (!connected_) return fail(ErrorKind::LinkBroken, "PLC未连接");
  std::array<uint8_t, 2> word{};
  if (auto ok = client_->readDB(config_.S7.DB, config_.S7.BoxCounterByte, word); !ok) {
    return std::unexpected(wrapError("读取箱计数失败", ok.error()));
  }
  // The high byte comes first: 0x01, 0x2C is 1 * 256 + 44 = 300.
  return static_cast<uint16_t>(word[0] << 8 | word[1]);
}

std::unique_ptr<PLCClient> NewPLCClient(const Config& config, Logger& logger, Clock& clock, s7::ClientOptions options) {
  return std::make_unique<PLCClient>(config, logger, clock, std::move(options));
}

bool triggerLevel(std::span<const uint8_t, 2> bytes, int64_t bit) {
  // Must come before the shift, which is undefined for a negative count.
  if (bit < 0 || bit > 7) return false;
  const auto mask = static_cast<uint8_t>(1u << bit);
  // Bit 3 gives mask 0x08, so the bytes 0x00, 0x08 count as high: one byte with the bit set is
  // enough.
  return ((bytes[0] | bytes[1]) & mask) != 0;
}

// Both ends are usable: 0 and 2097152 give an empty text, -1 and 2097153 a fault.
std::string stringLengthFault(int64_t length) {
  if (length < 0) return fmt::format("配置项 s7.string_max_length 的值 {} 小于0", length);
  if (length > kMaxS7StringLength) {
    return fmt::format("配置项 s7.string_max_length 的值 {} 超过 {}", length, kMaxS7StringLength);
  }
  return {};
}
