/*
 * Keeps one wanted code per station and writes it to the PLC until the device accepts it. A rising
 * edge asks for Busy, the end of its handling for a final code, and a low trigger for Ready; each
 * new code replaces one still pending. BoxCounter separately compares successive counter values to
 * find boxes that passed without an edge.
 */
#include "station/handshake.h"

#include <utility>

#include <fmt/format.h>

int64_t plcRequestsPerEdge(const Config& config) {
  return (handshakeConfigured(config) ? 2 : 0) + (boxCounterConfigured(config) ? 1 : 0);
}

Handshake::Handshake(TriggerDevice& device, std::string who, Logger& logger, Clock& clock, Metrics& metrics)
    : device_(device), who_(std::move(who)), logger_(logger), clock_(clock), metrics_(metrics) {}

void Handshake::risingEdge(Clock::MonoTime edge) {
  wanted_ = static_cast<uint16_t>(HandshakeCode::Busy);
  pending_ = true;
  failedBefore_ = false;
  edge_ = edge;
  (void)write();
}

bool Handshake::finalCode(uint16_t code) {
  wanted_ = code;
  pending_ = true;
  failedBefore_ = false;
  return write();
}

void Handshake::follow(bool level) {
  // The check against Ready keeps a trigger that stays low from queuing the same write on each
  // pass.
  if (!level && wanted_ != static_cast<uint16_t>(HandshakeCode::Ready)) {
    wanted_ = static_cast<uint16_t>(HandshakeCode::Ready);
    pending_ = true;
    failedBefore_ = false;
    // A final code never written is overtaken: the PLC gave up waiting for it.
    edge_.reset();
  }
  if (pending_) (void)write();
}

bool Handshake::write() {
  const Status ok = device_.WriteAck(wanted_);
  if (!ok) {
    metrics_.handshakeWriteFailures.inc();
    // Once per code: a PLC that refuses every write would otherwise fill the log each pass.
    if (!failedBefore_) {
      logger_.errorf("{} 写入握手码 {} ({}) 失败，之后每轮重试: {}", who_, wanted_, handshakeCodeText(wanted_),
                     ok.error());
    }
    failedBefore_ = true;
    return false;
  }
  metrics_.handshakeWrites.inc();
  pending_ = false;
  // Clears the flag while testing it, so the recovery is logged once. Busy and Ready written at
  // the first try stay out of the log.
  if (std::exchange(failedBefore_, false)) {
    logger_.infof("{} 重试写入握手码 {} ({}) 成功", who_, wanted_, handshakeCodeText(wanted_));
  } else if (isFinalCode(wanted_)) {
    logger_.infof("{} 已写入握手码 {} ({})", who_, wanted_, handshakeCodeText(wanted_));
  }
  // Measures from the edge to the successful write, retries included; the reset allows one
  // observation per edge.
  if (isFinalCode(wanted_) && edge_) {
    metrics_.handshakeFinal.observe(clock_.monotonic() - *edge_);
    edge_.reset();
  }
  return true;
}

std::optional<MissedBoxes> BoxCounter::observe(uint16_t value, bool risingEdge) {
  // The new value becomes the baseline even when the step is rejected below, so one odd reading
  // does not distort later comparisons. The first call only sets it.
  const std::optional<uint16_t> before = std::exchange(last_, value);
  if (!before) return std::nullopt;
  // The cast keeps the difference modulo 65536, so a wrap from 65535 to 2 gives 3.
  const auto step = static_cast<uint16_t>(value - *before);
  if (step == 0) return std::nullopt;  // the same box
  // A counter that went back or restarted.
  if (step > 0x8000 || (value <= 1 && step > 1)) return std::nullopt;
  // On an edge, one counted box is the one being handled: 10 to 13 means 2 missed, but 3 without
  // an edge.
  const uint32_t missed = risingEdge ? step - 1u : step;
  if (missed == 0) return std::nullopt;  // the box of this edge
  return MissedBoxes{*before, value, missed};
}

void logPlcHandshakeSettings(const Config& config, std::string_view who, Logger& logger) {
  const StationKind station = stationKind(config.Protocol);
  if (station == StationKind::S7) {
    const S7Config& s7 = config.S7;
    if (s7.AckByte >= 0) logger.infof("{} 已启用PLC握手: 握手码写入 DB {} 字节 {}", who, s7.DB, s7.AckByte);
    if (s7.BoxCounterByte >= 0) {
      logger.infof("{} 已启用箱计数: DB {} 字节 {}-{}", who, s7.DB, s7.BoxCounterByte, s7.BoxCounterByte + 1);
    }
    return;
  }
  const bool scanner = station == StationKind::Scanner;
  const std::string_view section = scanner ? "scanner" : "modbus";
  const int64_t ackRegister = scanner ? config.Scanner.AckRegister : config.Modbus.AckRegister;
  const int64_t funCode = scanner ? config.Scanner.AckFunCode : config.Modbus.AckFunCode;
  const int64_t counterRegister = scanner ? config.Scanner.BoxCounterRegister : config.Modbus.BoxCounterRegister;
  if (ackRegister >= 0) {
    // Changes only the function code shown in the log line; the config keeps its value.
    int64_t used = funCode;
    if (funCode != 6 && funCode != 16) {
      logger.warnf("{} 配置项 {}.ack_fun_code 的值 {} 不是6或16: 按功能码 {} 写入握手码", who, section, funCode,
                   kDefaultAckFunCode);
      used = kDefaultAckFunCode;
    }
    logger.infof("{} 已启用PLC握手: 握手码写入保持寄存器 {} (功能码 {})", who, ackRegister, used);
  }
  if (counterRegister >= 0) logger.infof("{} 已启用箱计数: 保持寄存器 {}", who, counterRegister);
}
