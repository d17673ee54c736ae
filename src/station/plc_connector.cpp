/*
 * Turns the protocol text into a new station that the caller owns, with stationKind making the
 * decision.
 */
#include "station/plc_connector.h"

#include "station/modbus_connector.h"
#include "station/s7_connector.h"
#include "station/scanner_connector.h"

std::unique_ptr<IPlcConnector> newPlcConnector(std::string_view protocol) {
  switch (stationKind(protocol)) {
    case StationKind::Modbus: return std::make_unique<ModbusConnector>();
    case StationKind::Scanner: return std::make_unique<ScannerConnector>();
    // S7 shares the return below the switch.
    case StationKind::S7: break;
  }
  return std::make_unique<S7Connector>();
}
