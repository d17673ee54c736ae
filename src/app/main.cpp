// Start-up: the only place that wires the real components together.
#include <cstdio>
#include <cstdlib>

#include "core/config.h"
#include "core/version.h"
#include "log/setup.h"
#include "station/plc_connector.h"

int main() {
  auto config = loadConfig("config.json");
  if (!config) {
    std::fputs(fmt::format("加载配置文件失败: {}\n", config.error().message).c_str(), stdout);
    std::fflush(stdout);
    return 1;
  }
  Logger& logger = setupLogger(*config);
  logger.infof("扫码枪监控程序启动");
  logger.infof("version: {}", GetVersionString());
  logger.infof("protocol: {}", config->Protocol);
  // The HTTP picture service starts here once it exists.
  auto station = newPlcConnector(config->Protocol);
  station->Start(*config, logger);
  return 0;
}
