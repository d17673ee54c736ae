#include "ctl/config_file.h"

#include <filesystem>
#include <utility>

Result<Config> loadConfigBesideFile(const std::string& file) {
  namespace fs = std::filesystem;
  auto config = loadConfig(file);
  if (!config) return std::unexpected(config.error());
  fs::path dir = config->Log.Directory.empty() ? fs::path(".") : fs::path(config->Log.Directory);
  if (dir.is_relative()) dir = fs::path(file).parent_path() / dir;
  config->Log.Directory = dir.lexically_normal().string();
  return config;
}
