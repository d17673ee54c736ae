/*
 * Logs one start line, then sleeps in one-hour steps without returning.
 */
#include "station/scanner_connector.h"

#include <chrono>

void ScannerConnector::Start(const StationContext& context) {
  context.logger.infof("ScannerConnector.Start 扫码枪模式启动");
  for (;;) context.clock.sleepFor(std::chrono::hours(1));
}
