#include "core/config.h"

// Placeholder until the decoder lands.
Result<Config> loadConfig(const std::string&) { return failf("打开配置文件失败: {}", "not implemented"); }
void applyConfigDefaults(Config&) {}
