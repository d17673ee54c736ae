/*
 * Turns rising edges of a PLC trigger into barcode reports, one pass at a time. The device object
 * keeps the last level between passes, so an edge is judged across passes and reconnects. Start
 * binds the report function to a WMS client and repeats the passes without end.
 */
#include "station/s7_connector.h"

#include <chrono>
#include <string>
#include <utility>

#include "wms/wms_client.h"

namespace {

constexpr auto kPollInterval = std::chrono::seconds(1);
constexpr auto kRetryPause = std::chrono::seconds(3);

}  // namespace

S7Station::S7Station(const Config& config, Logger& logger, Clock& clock, ReportFn report,
                     s7::ClientOptions options)
    : logger_(logger),
      clock_(clock),
      report_(std::move(report)),
      plc_(NewPLCClient(config, logger, clock, std::move(options))) {
  if (config.S7.TriggerBit < 0) {
    logger_.warnf("S7Connector.Start 配置项 s7.trigger_bit 的值 {} 小于0: 触发信号永远不会成立，触发字节仍照常读取和记录",
                  config.S7.TriggerBit);
  }
  if (std::string fault = stringLengthFault(config.S7.StringMaxLength); !fault.empty()) {
    logger_.warnf("S7Connector.Start {}: 每次读取条码都会失败，不会上报", fault);
  }
}

void S7Station::pollOnce() {
  if (!plc_->IsConnected()) {
    logger_.infof("S7Connector.Start 正在连接PLC...");
    if (auto ok = plc_->Connect(); !ok) {
      logger_.errorf("S7Connector.Start 连接PLC失败: {}", ok.error());
      logger_.infof("S7Connector.Start 等待3秒后重试...");
      clock_.sleepFor(kRetryPause);
      return;
    }
  }

  auto trigger = plc_->ReadTrigger();
  // This path leaves the remembered level alone, so a trigger that was high before the failure and
  // is still high after reconnecting is not taken for a new box.
  if (!trigger) {
    logger_.errorf("S7Connector.Start 读取触发位失败: {}", trigger.error());
    plc_->Disconnect();
    logger_.infof("S7Connector.Start 等待3秒后重连...");
    clock_.sleepFor(kRetryPause);
    return;
  }

  if (*trigger && !plc_->lastTriggerState()) {
    logger_.infof("S7Connector.Start 检测到触发信号，开始读取条码...");
    auto barcode = plc_->ReadBarcodeString();
    if (!barcode) {
      logger_.errorf("S7Connector.Start 读取条码失败: {}", barcode.error());
    } else if (barcode->empty()) {
      logger_.warnf("S7Connector.Start 读取到的条码为空");
    } else {
      logger_.infof("S7Connector.Start 读取到条码: {}", *barcode);
      report_(*barcode, "");
    }
  }
  // Stored even when the barcode read failed or came back empty: the same high level is then no
  // edge in the next pass, and the barcode is tried again only after the trigger falls and rises.
  plc_->setLastTriggerState(*trigger);
  clock_.sleepFor(kPollInterval);
}

void S7Connector::Start(const Config& config, Logger& logger) {
  logger.infof("S7Connector.Start S7模式启动");
  std::unique_ptr<WMSClient> wms;
  // The callback captures the still empty wms by reference, so the client must be assigned before
  // the first pollOnce, the only place that calls it.
  S7Station station(config, logger, Clock::real(), [&](std::string_view barcode, std::string_view url) {
    reportToWMS(*wms, logger, Clock::real(), barcode, url);
  });
  wms = NewWMSClient(config, logger);
  for (;;) station.pollOnce();
}
