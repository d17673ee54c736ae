#include "station/scanner_device.h"

#include <algorithm>
#include <utility>

#include "core/duration_sum.h"

namespace {

// Delimiter when the setting is empty (the configuration loader already makes it so).
constexpr char kDefaultDelimiter = '$';

}  // namespace

std::chrono::nanoseconds longestScannerExchange(const ScannerConfig& config, const ScannerOptions& options) {
  return saturatingTimes(2, saturatingTimes(boundedSetting(config.ReadTimeoutSeconds), options.readTimeoutUnit));
}

ScannerClient::ScannerClient(const Config& config, Logger& logger, Clock& clock, ScannerOptions options)
    : config_(config),
      logger_(logger),
      options_(std::move(options)),
      modbus_(scannerModbusSettings(config.Scanner, options_.modbus), scannerClientLogNames(), logger, clock) {}

Status ScannerClient::ConnectScanner() {
  const ScannerConfig& scanner = config_.Scanner;
  auto stream = net::TcpStream::connect(scanner.ScannerHost, scanner.ScannerPort, options_.connectTimeout);
  if (!stream) return std::unexpected(wrapError("连接扫码枪失败", stream.error()));
  scannerConn_.emplace(std::move(*stream));
  scannerReader_.emplace(kMaxReplyBytes, kReaderBufferBytes);
  logger_.infof("ScannerClient.ConnectScanner 成功连接到扫码枪 {}",
                net::endpointText(scanner.ScannerHost, scanner.ScannerPort));
  return {};
}

void ScannerClient::DisconnectScanner() {
  if (scannerConn_) {
    if (auto ok = scannerConn_->close(); !ok) {
      logger_.warnf("ScannerClient.DisconnectScanner 断开扫码枪连接失败: {}", ok.error());
    }
  }
  scannerConn_.reset();
  scannerReader_.reset();
  logger_.infof("ScannerClient.DisconnectScanner 已断开扫码枪连接");
}

net::Deadline ScannerClient::ioDeadline() const {
  // Bounded so that a nonsense setting cannot overflow the time point.
  constexpr int64_t kLimit = int64_t{1} << 32;
  const int64_t units = std::clamp<int64_t>(config_.Scanner.ReadTimeoutSeconds, -kLimit, kLimit);
  const auto unit = std::chrono::duration_cast<std::chrono::microseconds>(options_.readTimeoutUnit);
  return net::deadlineIn(unit * units);
}

Result<std::string> ScannerClient::ReadBarcode() {
  if (!scannerConn_) return fail(ErrorKind::LinkBroken, "扫码枪未连接");
  const std::string& setting = config_.Scanner.BarcodeDelimiter;
  const auto delimiter = static_cast<uint8_t>(setting.empty() ? kDefaultDelimiter : setting.front());
  const std::string& command = config_.Scanner.BarcodeCommand;
  if (!command.empty()) {
    if (auto ok = dropEarlierReplies(delimiter); !ok) return std::unexpected(ok.error());
    // A scanner that stops taking bytes holds the send no longer than a reply may take;
    // the first send is tried at once, so even a passed deadline lets a short command out.
    if (auto ok = scannerConn_->writeAll(command, ioDeadline()); !ok) {
      DisconnectScanner();
      return std::unexpected(wrapError("发送触发命令失败", ok.error()));
    }
    logger_.infof("ScannerClient.ReadBarcode 已向扫码枪发送触发命令: {}", command);
  }

  auto reply = scannerReader_->readFrom(*scannerConn_, delimiter, ioDeadline());
  if (!reply) {
    DisconnectScanner();
    return std::unexpected(wrapError("读取扫码枪响应失败", reply.error()));
  }
  logger_.infof("ScannerClient.ReadBarcode 从扫码枪读取到响应: {}", *reply);
  reply->pop_back();  // the delimiter; a reply is never empty
  return std::move(*reply);
}

Status ScannerClient::dropEarlierReplies(uint8_t delimiter) {
  const auto dropped = scannerReader_->dropPending(*scannerConn_, delimiter);
  // Without a whole reply among them the bytes were the tail of the last one (the rest of
  // a delimiter setting longer than one byte, say); dropping them is all it takes.
  if (dropped.delimiters == 0) return {};
  // Replies nobody asked for: a scanner that answered one command many times over. More
  // of them may still be on the way, and the next one read would be taken for this box's
  // barcode; a new connection carries none of them.
  logger_.warnf("ScannerClient.ReadBarcode 丢弃扫码枪连接上未取走的旧响应 ({} 字节)，重新连接扫码枪", dropped.bytes);
  DisconnectScanner();
  return ConnectScanner();
}

ModbusLinkSettings scannerModbusSettings(const ScannerConfig& config, modbus::TransportOptions transport) {
  return ModbusLinkSettings{config.Host,        config.Port,         config.SlaveID,      config.TriggerFunCode,
                            config.TriggerAddr, config.TriggerValue, config.AckRegister, config.AckFunCode,
                            config.BoxCounterRegister, transport};
}

ModbusLogNames scannerClientLogNames() {
  return ModbusLogNames{"ScannerClient.ConnectModbus", "ScannerClient.DisconnectModbus",
                        "ScannerClient.logTriggerRead"};
}
