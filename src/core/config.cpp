#include "core/config.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/json_input.h"

namespace {

// The keys of forEachConfigKey as the JSON reader takes them, pointing into `config`.
// Consecutive keys of one section make up that section.
JsonKeys jsonKeysOf(Config& config) {
  JsonKeys keys;
  forEachConfigKey(config, [&keys](std::string_view section, std::string_view key, auto& field, const auto&) {
    const JsonSetting setting{key, &field};
    if (section.empty()) {
      keys.root.push_back(setting);
      return;
    }
    if (keys.sections.empty() || keys.sections.back().key != section) keys.sections.push_back({section, {}});
    keys.sections.back().settings.push_back(setting);
  });
  return keys;
}

void applyDefault(std::string& field, IfEmpty fallback) {
  if (field.empty()) field = fallback.value;
}
void applyDefault(int64_t& field, IfZero fallback) {
  if (field == 0) field = fallback.value;
}
void applyDefault(int64_t& field, IfBelowOne fallback) {
  if (field < 1) field = fallback.value;
}
template <class Field>
void applyDefault(Field&, NoDefault) {}

}  // namespace

Result<Config> loadConfig(const std::string& path) {
  auto fd = openRegularFile(path);
  if (!fd) return std::unexpected(wrapError("打开配置文件失败", fd.error()));
  Config config;
  if (auto decoded = decodeJsonFile(std::move(*fd), path, jsonKeysOf(config)); !decoded) {
    return std::unexpected(wrapError("解析配置文件失败", decoded.error()));
  }
  applyConfigDefaults(config);
  return config;
}

void applyConfigDefaults(Config& config) {
  forEachConfigKey(config, [](std::string_view, std::string_view, auto& field, const auto& fallback) {
    applyDefault(field, fallback);
  });
}

std::chrono::milliseconds modbusPollInterval(int64_t readMillis) {
  return std::chrono::milliseconds(std::max(readMillis, kMinPollMillis));
}

int64_t modbusBarcodeBytes(const ModbusConfig& modbus) {
  return modbus.StringMaxLength < 1 ? kDefaultModbusBarcodeBytes : modbus.StringMaxLength;
}

int64_t scannerReadAttempts(const ScannerConfig& scanner) {
  return scanner.MaxRetry < 1 ? kDefaultScannerReadAttempts : scanner.MaxRetry;
}

int64_t maxWaitingShots(const HttpServerConfig& http) { return std::max<int64_t>(http.MaxWaitingShots, 0); }

int64_t connectionsPerAddress(const HttpServerConfig& http) {
  return http.MaxConnectionsPerAddress < 1 ? kDefaultConnectionsPerAddress : http.MaxConnectionsPerAddress;
}

int64_t cameraShotAttempts(const CameraConfig& camera) {
  return camera.MaxRetry < 1 ? kDefaultCameraShotAttempts : camera.MaxRetry;
}

StationKind stationKind(std::string_view protocol) {
  if (protocol == "modbus") return StationKind::Modbus;
  if (protocol == "scanner") return StationKind::Scanner;
  return StationKind::S7;
}

std::string_view stationName(StationKind kind) {
  switch (kind) {
    case StationKind::Modbus: return "modbus";
    case StationKind::Scanner: return "scanner";
    case StationKind::S7: break;
  }
  return "s7";
}
