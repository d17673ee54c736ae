/*
 * Maps the protocol text to a station kind and returns the built station, whose Start the caller
 * then runs. Only the scanner branch can fail, as its creation checks a pattern.
 */
#include "station/station.h"

#include <utility>

#include "station/modbus_station.h"
#include "station/s7_station.h"
#include "station/scanner_station.h"

Result<std::unique_ptr<IPlcConnector>> newPlcConnector(std::string_view protocol, const StationContext& context) {
  Logger& logger = context.logger;
  switch (stationKind(protocol)) {
    case StationKind::Modbus:
      logger.infof("ModbusConnector.Start Modbus模式启动");
      return std::make_unique<ModbusConnector>(context);
    case StationKind::Scanner: {
      logger.infof("ScannerConnector.Start 扫码枪模式启动");
      auto station = ScannerConnector::create(context);
      if (!station) return std::unexpected(wrapError("ScannerConnector.Start 编译条码正则表达式失败", station.error()));
      return std::move(*station);
    }
    // S7 leaves the switch, so the build below serves as the function's last return.
    case StationKind::S7: break;
  }
  logger.infof("S7Connector.Start S7模式启动");
  return std::make_unique<S7Connector>(context);
}
