/*
 * Builds one Config in two walks over forEachConfigKey: the first gives the JSON reader a pointer
 * to each field, the second fills unset fields and caps durations. The small functions after the
 * loader turn a stored setting into the number a station works with, and check its range again, so
 * they also hold for a record whose defaults were not applied. Questions that depend on the
 * running station go through stationKind.
 */
#include "core/config.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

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
    // Only the last section is compared, so a key listed apart from the rest of its section would
    // open a second entry of the same name.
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
template <class Default>
void applyDefault(int64_t& field, const AtMost<Default>& bounded) {
  applyDefault(field, bounded.fallback);
}

// The bound of a duration setting; other settings have none.
template <class Field, class Fallback>
void applyBound(Config&, std::string_view, std::string_view, Field&, const Fallback&) {}
template <class Default>
void applyBound(Config& config, std::string_view section, std::string_view key, int64_t& field,
                const AtMost<Default>& bounded) {
  if (field <= bounded.most) return;
  // Recorded before the field is overwritten, since the entry needs the value as written:
  // modbus.read_millis 90000000 is listed with bound 86400000, then becomes 86400000.
  config.Capped.push_back(CappedSetting{fmt::format("{}.{}", section, key), field, bounded.most, bounded.unit});
  field = bounded.most;
}

}  // namespace

Result<Config> loadConfig(const std::string& path) {
  auto fd = openRegularFile(path);
  if (!fd) return std::unexpected(wrapError("打开配置文件失败", fd.error()));
  Config config;
  // The keys point into the local `config`, which therefore has to outlive the decoding; on an
  // error the partly filled record is dropped.
  if (auto decoded = decodeJsonFile(std::move(*fd), path, jsonKeysOf(config)); !decoded) {
    return std::unexpected(wrapError("解析配置文件失败", decoded.error()));
  }
  // Unset is judged by value after decoding, so an explicit 0 for modbus.port also ends up as 502.
  applyConfigDefaults(config);
  return config;
}

void applyConfigDefaults(Config& config) {
  // A second run lists nothing twice, because a capped field already equals its bound.
  forEachConfigKey(config,
                   [&config](std::string_view section, std::string_view key, auto& field, const auto& fallback) {
                     applyDefault(field, fallback);
                     applyBound(config, section, key, field, fallback);
                   });
}

std::string cappedSettingText(const CappedSetting& capped) {
  return fmt::format("{} {} is above its limit of {} {} (a day): {} {} is used", capped.key, capped.value, capped.bound,
                     capped.unit, capped.bound, capped.unit);
}

std::chrono::milliseconds modbusPollInterval(int64_t readMillis) {
  return std::chrono::milliseconds(std::clamp(readMillis, kMinPollMillis, kMaxSettingMillis));
}

std::chrono::milliseconds s7PollInterval(const S7Config& s7) {
  // 0 is replaced before the clamp, which would otherwise turn it into 100 ms instead of 1000.
  return modbusPollInterval(s7.ReadMillis == 0 ? kDefaultS7PollMillis : s7.ReadMillis);
}

int64_t s7TriggerBytes(const S7Config& s7) {
  // The loader replaces only 0, so a 3 from the file is still there and becomes 2 here.
  return s7.TriggerBytes == 1 || s7.TriggerBytes == 2 ? s7.TriggerBytes : kDefaultS7TriggerBytes;
}

int64_t modbusBarcodeBytes(const ModbusConfig& modbus) {
  return modbus.StringMaxLength < 1 ? kDefaultModbusBarcodeBytes : modbus.StringMaxLength;
}

int64_t scannerReadAttempts(const ScannerConfig& scanner) {
  return scanner.MaxRetry < 1 ? kDefaultScannerReadAttempts : scanner.MaxRetry;
}

// 0 is a valid choice and stays 0; -1 becomes 0 as well.
int64_t maxWaitingShots(const HttpServerConfig& http) { return std::max<int64_t>(http.MaxWaitingShots, 0); }

int64_t connectionsPerAddress(const HttpServerConfig& http) {
  // The loader's default covers 0 only; a negative value is caught here, so -1 gives 64.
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

bool handshakeConfigured(const Config& config) {
  switch (stationKind(config.Protocol)) {
    // Register 0 is a real address, hence the test for >= 0.
    case StationKind::Modbus: return config.Modbus.AckRegister >= 0;
    case StationKind::Scanner: return config.Scanner.AckRegister >= 0;
    case StationKind::S7: break;
  }
  return config.S7.AckByte >= 0;
}

// Only the running station's section counts: modbus.box_counter_register has no effect here while
// the protocol is "s7".
bool boxCounterConfigured(const Config& config) {
  switch (stationKind(config.Protocol)) {
    case StationKind::Modbus: return config.Modbus.BoxCounterRegister >= 0;
    case StationKind::Scanner: return config.Scanner.BoxCounterRegister >= 0;
    case StationKind::S7: break;
  }
  return config.S7.BoxCounterByte >= 0;
}
