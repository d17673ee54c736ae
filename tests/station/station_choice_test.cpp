#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/modbus_station.h"
#include "station/station.h"
#include "station/s7_station.h"
#include "station/scanner_station.h"

namespace {

enum class Station { S7, Modbus, Scanner };

Station stationOf(const IPlcConnector& connector) {
  if (dynamic_cast<const ModbusConnector*>(&connector) != nullptr) return Station::Modbus;
  if (dynamic_cast<const ScannerConnector*>(&connector) != nullptr) return Station::Scanner;
  EXPECT_NE(dynamic_cast<const S7Connector*>(&connector), nullptr);
  return Station::S7;
}

TEST(NewPlcConnector, ComparesTheProtocolByteForByte) {
  struct Case {
    std::string protocol;
    Station station;
  };
  const std::vector<Case> cases = {
      {"modbus", Station::Modbus},
      {"scanner", Station::Scanner},
      {"s7", Station::S7},
      {"", Station::S7},
      {"Modbus", Station::S7},
      {"MODBUS", Station::S7},
      {" modbus", Station::S7},
      {"modbus ", Station::S7},
      {"Scanner", Station::S7},
      {"scanner\n", Station::S7},
      {std::string("modbus\0", 7), Station::S7},
      {"S7", Station::S7},
      {"anything", Station::S7},
  };
  for (const auto& c : cases) {
    auto connector = newPlcConnector(c.protocol);
    ASSERT_NE(connector, nullptr);
    EXPECT_EQ(stationOf(*connector), c.station) << "protocol \"" << c.protocol << "\"";
  }
}

}  // namespace
