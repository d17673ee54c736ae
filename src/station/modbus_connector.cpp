#include "station/modbus_connector.h"

#include <algorithm>
#include <string>
#include <utility>

#include "wms/wms_client.h"

namespace {

// Pause after a failed connect or a failed read before the next pass.
constexpr auto kRetryPause = std::chrono::seconds(3);
// Shortest poll interval, whatever the configuration says.
constexpr int64_t kMinPollMillis = 100;

}  // namespace

std::chrono::milliseconds modbusPollInterval(int64_t readMillis) {
  return std::chrono::milliseconds(std::max(readMillis, kMinPollMillis));
}

ModbusStation::ModbusStation(const Config& config, Logger& logger, Clock& clock, ReportFn report,
                             modbus::TransportOptions transport)
    : logger_(logger),
      clock_(clock),
      report_(std::move(report)),
      client_(NewModbusClient(config, logger, clock, transport)),
      pollInterval_(modbusPollInterval(config.Modbus.ReadMillis)) {}

void ModbusStation::disconnectAndWait() {
  client_->Disconnect();
  logger_.infof("ModbusConnector.Start 等待3秒后重连...");
  clock_.sleepFor(kRetryPause);
}

void ModbusStation::pollOnce() {
  if (!client_->IsConnected()) {
    logger_.infof("ModbusConnector.Start 正在连接Modbus设备...");
    if (auto ok = client_->Connect(); !ok) {
      logger_.errorf("ModbusConnector.Start 连接Modbus失败: {}", ok.error());
      logger_.infof("ModbusConnector.Start 等待3秒后重试...");
      clock_.sleepFor(kRetryPause);
      return;
    }
  }

  auto trigger = client_->ReadTrigger();
  if (!trigger) {
    logger_.errorf("ModbusConnector.Start 读取触发位失败: {}", trigger.error());
    disconnectAndWait();
    return;
  }

  if (*trigger && !client_->lastTriggerState()) {
    logger_.infof("ModbusConnector.Start 检测到触发信号，开始读取条码...");
    auto barcode = client_->ReadBarcodeString();
    if (!barcode) {
      // The stored level stays false, so a trigger still set after the reconnect is
      // again a rising edge and the barcode is read once more.
      logger_.errorf("ModbusConnector.Start 读取条码失败: {}", barcode.error());
      disconnectAndWait();
      return;
    }
    if (barcode->empty()) {
      logger_.warnf("ModbusConnector.Start 读取到的条码为空");
    } else {
      logger_.infof("ModbusConnector.Start 读取到条码: {}", *barcode);
      report_(*barcode, "");
    }
  }

  client_->setLastTriggerState(*trigger);
  clock_.sleepFor(pollInterval_);
}

void ModbusConnector::Start(const Config& config, Logger& logger) {
  logger.infof("ModbusConnector.Start Modbus模式启动");
  Clock& clock = Clock::real();
  // The station's client is made first, then the WMS client; both live as long as the
  // process.
  std::unique_ptr<WMSClient> wms;
  ModbusStation station(config, logger, clock, [&](std::string_view barcode, std::string_view pictureUrl) {
    reportToWMS(*wms, logger, clock, barcode, pictureUrl);
  });
  wms = NewWMSClient(config, logger);
  for (;;) station.pollOnce();
}
