#include "station/scanner_connector.h"

#include <chrono>

void ScannerConnector::Start(const Config&, Logger& logger) {
  logger.infof("ScannerConnector.Start 扫码枪模式启动");
  for (;;) Clock::real().sleepFor(std::chrono::hours(1));
}
