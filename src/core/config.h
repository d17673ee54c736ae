// The service configuration, read once at start-up from config.json.
//
// loadConfig() builds one Config; afterwards it is shared read-only by every
// component (thread-safe to read, nobody writes it). Field names follow the JSON keys;
// the README lists every key with its default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

struct S7Config {
  std::string Model;  // accepted and ignored
  std::string Host;
  int64_t Port = 0;
  int64_t Rack = 0;
  int64_t Slot = 0;
  int64_t DB = 0;
  int64_t TriggerByte = 0;
  int64_t TriggerBit = 0;
  int64_t StringAddr = 0;
  int64_t StringMaxLength = 0;
};

struct ModbusConfig {
  std::string Host;
  int64_t Port = 0;
  int64_t SlaveID = 0;
  bool UsingUDP = false;      // accepted and ignored
  bool TCPKeepAlive = false;  // accepted and ignored
  int64_t ReadMillis = 0;
  int64_t TriggerAddr = 0;
  int64_t TriggerValue = 0;
  int64_t TriggerFunCode = 0;
  int64_t StringAddr = 0;
  int64_t StringFunCode = 0;
  int64_t StringMaxLength = 0;
};

struct ScannerConfig {
  std::string Host;
  int64_t Port = 0;
  int64_t SlaveID = 0;
  bool UsingUDP = false;  // accepted and ignored
  int64_t ReadMillis = 0;
  int64_t TriggerAddr = 0;
  int64_t TriggerValue = 0;
  int64_t TriggerFunCode = 0;
  std::string ScannerHost;
  int64_t ScannerPort = 0;
  std::string BarcodeCommand;
  std::string BarcodeDelimiter;
  std::string BarcodeRegex;
  int64_t ReadTimeoutSeconds = 0;
  int64_t MaxRetry = 0;
  bool EnableCamera = false;
};

struct CameraConfig {
  std::string CameraHost;
  int64_t CameraPort = 0;
  std::string ShotCommand;
  std::string SuccessString;
  int64_t ReadTimeoutSeconds = 0;
  int64_t MaxRetry = 0;
  int64_t WaitForFileSeconds = 0;
  int64_t WaitForFileTimeout = 0;
  std::string WatchDirBase;
  std::string WatchDirKey;
  std::string DataDir;
  std::string PictureUrlPrefix;
};

struct HttpServerConfig {
  bool Enabled = false;
  int64_t Port = 0;
  std::string DataDir;
  int64_t MaxWaitingShots = 2;  // shots of /api/v1/shot that may wait behind the running one
};

// The Prometheus metrics and health listener.
struct MetricsConfig {
  bool Enabled = false;
  std::string Host;  // a literal IPv4 or IPv6 address
  int64_t Port = 0;
};

struct WMSConfig {
  std::string APIURL;
  std::string LocCode;
  // Deliver the reports journaled as undelivered in the background once the WMS answers.
  bool Redeliver = false;
};

struct LogConfig {
  std::string Level;
  std::string Directory;
};

struct Config {
  std::string Protocol;
  S7Config S7;
  ModbusConfig Modbus;
  ScannerConfig Scanner;
  CameraConfig Camera;
  HttpServerConfig HttpServer;
  MetricsConfig Metrics;
  WMSConfig WMS;
  LogConfig Log;
};

// Which station runs. The `protocol` text is matched byte for byte: "modbus" and
// "scanner" name their stations, and anything else (empty, "s7", a typo) runs the S7
// station. Decided here once; everything that depends on the station asks this.
enum class StationKind { S7, Modbus, Scanner };
[[nodiscard]] StationKind stationKind(std::string_view protocol);
// "s7", "modbus" or "scanner": the station's name in messages and labels.
[[nodiscard]] std::string_view stationName(StationKind kind);

// Reads and decodes the first JSON value of the file at `path`, then applies the
// defaults. Keys match in any ASCII letter case and unknown keys are skipped at any
// depth; a later duplicate wins; null leaves a value as it is; integers must be whole
// numbers that fit in 64 bits; nothing after the first value is read. Errors:
// "打开配置文件失败: <cause>" (LocalIO) when the file cannot be opened or is not a regular
// file (a directory, FIFO or device is refused without waiting on it: "open <path>: not
// a regular file (a named pipe)"),
// "解析配置文件失败: <cause>" when it cannot be read (LocalIO) or decoded (Config; the cause
// names the setting, e.g. "s7.port: expected integer, got string", or the place of a
// syntax error).
[[nodiscard]] Result<Config> loadConfig(const std::string& path);

// Applies the defaults to a decoded record (exposed for tests).
void applyConfigDefaults(Config& config);
