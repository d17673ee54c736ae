#include "station/s7_connector.h"

#include <chrono>

void S7Connector::Start(const Config&, Logger& logger) {
  logger.infof("S7Connector.Start S7模式启动");
  for (;;) Clock::real().sleepFor(std::chrono::hours(1));
}
