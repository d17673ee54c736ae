/*
 * Sets up the shared trigger loop for a Modbus device: the constructor joins client, barcode
 * event, poll interval and log texts, and Start gives the calling thread to the loop.
 */
#include "station/modbus_station.h"

#include <string>

namespace {

constexpr std::string_view kWho = "ModbusConnector.Start";

}  // namespace

// client_ is declared before loop_, so it exists when the loop takes *client_ and is destroyed
// after it.
ModbusConnector::ModbusConnector(const StationContext& context, modbus::TransportOptions transport)
    : client_(NewModbusClient(context.config, context.logger, context.clock, transport)),
      loop_(*client_, {}, memoryBarcodeEvent(*client_, std::string(kWho), StationKind::Modbus, /*rereadAfterFailure=*/true, context),
            TriggerLoopPolicy{modbusPollInterval(context.config.Modbus.ReadMillis),
                              {std::string(kWho), "正在连接Modbus设备...", "连接Modbus失败"}},
            context.logger, context.clock, context.metrics, context.stop) {
  logPlcHandshakeSettings(context.config, kWho, context.logger);
}

void ModbusConnector::Start() {
  loop_.run();
}
