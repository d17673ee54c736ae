#include "station/modbus_station.h"

#include <algorithm>
#include <string>

namespace {

// Shortest poll interval, whatever the configuration says.
constexpr int64_t kMinPollMillis = 100;
constexpr std::string_view kWho = "ModbusConnector.Start";

}  // namespace

std::chrono::milliseconds modbusPollInterval(int64_t readMillis) {
  return std::chrono::milliseconds(std::max(readMillis, kMinPollMillis));
}

ModbusConnector::ModbusConnector(const StationContext& context, modbus::TransportOptions transport)
    : client_(NewModbusClient(context.config, context.logger, context.clock, transport)),
      loop_(*client_, {}, memoryBarcodeEvent(*client_, std::string(kWho), /*rereadAfterFailure=*/true, context),
            TriggerLoopPolicy{modbusPollInterval(context.config.Modbus.ReadMillis),
                              {std::string(kWho), "正在连接Modbus设备...", "连接Modbus失败"}},
            context.logger, context.clock, context.metrics) {}

void ModbusConnector::Start() {
  for (;;) pollOnce();
}
