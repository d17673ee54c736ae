/*
 * Checks how newPlcConnector turns a protocol string into a station and what it logs on the way.
 * Each test passes a string and the fixture's shared context, then looks at the dynamic type of
 * the connector, the captured log lines or the returned error. No pass is run, so no device or
 * simulator is needed.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "station/modbus_station.h"
#include "station/s7_station.h"
#include "station/scanner_station.h"
#include "station/station.h"
#include "support/fake_clock.h"
#include "support/memory_sink.h"

namespace {

enum class Station { S7, Modbus, Scanner };

// Casting pointers gives null on a mismatch where casting references would throw. S7 is confirmed
// by an expectation, so an unknown type fails the test rather than passing as S7.
Station stationOf(const IPlcConnector& connector) {
  if (dynamic_cast<const ModbusConnector*>(&connector) != nullptr) return Station::Modbus;
  if (dynamic_cast<const ScannerConnector*>(&connector) != nullptr) return Station::Scanner;
  EXPECT_NE(dynamic_cast<const S7Connector*>(&connector), nullptr);
  return Station::S7;
}

class NewPlcConnector : public ::testing::Test {
 protected:
  void SetUp() override { logger.setOutput(sink); }

  Config config;
  FakeClock clock;
  Logger logger{clock};
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Metrics metrics;
  // Const, yet a test can still change config afterwards and have the new value used.
  const StationContext context{config, logger, clock,
                               [](std::string_view, std::string_view, Clock::WallTime) { return ReportResult{}; },
                               metrics};
};

TEST_F(NewPlcConnector, ComparesTheProtocolByteForByte) {
  struct Case {
    std::string protocol;
    Station station;
  };
  // Only the exact strings "modbus" and "scanner" select those stations; other case, added spaces
  // or a trailing newline fall back to S7. The explicit length 7 keeps the NUL byte, which would
  // otherwise end the string at "modbus".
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
    auto connector = newPlcConnector(c.protocol, context);
    ASSERT_TRUE(connector) << connector.error().message;
    ASSERT_NE(*connector, nullptr);
    EXPECT_EQ(stationOf(**connector), c.station) << "protocol \"" << c.protocol << "\"";
  }
}

TEST_F(NewPlcConnector, LogsEachStationsStartLineAndDoesNotWait) {
  for (const std::string_view protocol : {"s7", "modbus", "scanner"}) ASSERT_TRUE(newPlcConnector(protocol, context));
  EXPECT_EQ(sink->lines(),
            (std::vector<std::string>{"info S7Connector.Start S7模式启动", "info ModbusConnector.Start Modbus模式启动",
                                      "info ScannerConnector.Start 扫码枪模式启动"}));
  EXPECT_EQ(clock.sleeps().size(), 0u);
}

TEST_F(NewPlcConnector, ScannerPatternThatDoesNotCompileIsAnError) {
  config.Scanner.BarcodeRegex = "^(\\d+$";
  auto connector = newPlcConnector("scanner", context);
  ASSERT_FALSE(connector);
  EXPECT_EQ(connector.error().message, "ScannerConnector.Start 编译条码正则表达式失败: missing ): ^(\\d+$");
  // The start line is logged before the pattern is compiled, so it appears even though no station
  // is made.
  EXPECT_EQ(sink->lines(), std::vector<std::string>{"info ScannerConnector.Start 扫码枪模式启动"});
}

}  // namespace
