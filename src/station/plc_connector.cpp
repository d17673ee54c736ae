#include "station/plc_connector.h"

#include "station/modbus_connector.h"
#include "station/s7_connector.h"
#include "station/scanner_connector.h"

std::unique_ptr<IPlcConnector> newPlcConnector(std::string_view protocol) {
  if (protocol == "modbus") return std::make_unique<ModbusConnector>();
  if (protocol == "scanner") return std::make_unique<ScannerConnector>();
  return std::make_unique<S7Connector>();
}
