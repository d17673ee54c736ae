#include "station/station.h"

#include "station/modbus_station.h"
#include "station/s7_station.h"
#include "station/scanner_station.h"

std::unique_ptr<IPlcConnector> newPlcConnector(std::string_view protocol) {
  if (protocol == "modbus") return std::make_unique<ModbusConnector>();
  if (protocol == "scanner") return std::make_unique<ScannerConnector>();
  return std::make_unique<S7Connector>();
}
