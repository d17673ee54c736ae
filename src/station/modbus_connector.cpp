#include "station/modbus_connector.h"

#include <chrono>

void ModbusConnector::Start(const Config&, Logger& logger) {
  logger.infof("ModbusConnector.Start Modbus模式启动");
  for (;;) Clock::real().sleepFor(std::chrono::hours(1));
}
