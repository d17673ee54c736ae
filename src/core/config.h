// The service configuration, read once at start-up from config.json.
//
// loadConfig() builds one Config; afterwards it is shared read-only by every
// component (thread-safe to read, nobody writes it). Field names follow the JSON keys;
// the README lists every key with its default. forEachConfigKey() below is the one list
// of keys: the loader decodes and defaults by it, `scanbridgectl check-config` prints by
// it. Beside each section are the values the stations substitute when they use a setting.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

// The value of an optional address setting that is absent: the feature it enables is off.
// Any negative value is off as well.
inline constexpr int64_t kSettingOff = -1;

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
  int64_t TriggerBytes = 0;  // 2 (both bytes at trigger_byte) or 1 (that byte only)
  int64_t ReadMillis = 0;    // poll interval
  // Handshake with the PLC program (off unless set; any negative value is off): the byte of
  // `DB` the station writes its outcome codes to, and the 2-byte box counter it reads.
  int64_t AckByte = kSettingOff;
  int64_t BoxCounterByte = kSettingOff;
};

// Poll interval of the S7 station when s7.read_millis is absent or 0.
inline constexpr int64_t kDefaultS7PollMillis = 1000;
// Trigger bytes the S7 station reads when s7.trigger_bytes is neither 1 nor 2.
inline constexpr int64_t kDefaultS7TriggerBytes = 2;
// Trigger bytes the S7 station reads: s7.trigger_bytes when it is 1 or 2, else
// kDefaultS7TriggerBytes.
[[nodiscard]] int64_t s7TriggerBytes(const S7Config& s7);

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
  // Handshake (off unless set; any negative value is off): the holding register the
  // station writes its outcome codes to, by function AckFunCode (6 or 16), and the
  // holding register of the box counter.
  int64_t AckRegister = kSettingOff;
  int64_t AckFunCode = 0;
  int64_t BoxCounterRegister = kSettingOff;
};

// The longest any duration setting may be: a day. The loader takes a larger value as
// this bound, with a warning at start (cappedSettingText), so no pause, deadline or sum
// made from the settings can come near overflowing.
inline constexpr int64_t kMaxSettingSeconds = 24 * 3600;
inline constexpr int64_t kMaxSettingMillis = kMaxSettingSeconds * 1000;

// Shortest poll interval of a Modbus trigger (the "modbus" and "scanner" stations).
inline constexpr int64_t kMinPollMillis = 100;
// How often a Modbus trigger is read: read_millis, but never more often than every
// kMinPollMillis nor less often than every kMaxSettingMillis.
[[nodiscard]] std::chrono::milliseconds modbusPollInterval(int64_t readMillis);
// How often the S7 trigger is read: the same bounds as a Modbus trigger.
[[nodiscard]] std::chrono::milliseconds s7PollInterval(const S7Config& s7);

// The function a Modbus handshake register is written with when ack_fun_code is absent:
// 6 (write single register); 16 (write multiple registers) for devices that take only that.
inline constexpr int64_t kDefaultAckFunCode = 6;

// Barcode bytes the "modbus" station reads when string_max_length is below 1.
inline constexpr int64_t kDefaultModbusBarcodeBytes = 100;
// The most barcode bytes one Modbus read can carry: 125 registers of two bytes.
inline constexpr int64_t kMaxModbusBarcodeBytes = 250;
// Barcode bytes the "modbus" station reads: string_max_length, or
// kDefaultModbusBarcodeBytes when below 1.
[[nodiscard]] int64_t modbusBarcodeBytes(const ModbusConfig& modbus);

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
  // Handshake, as for ModbusConfig, on the trigger device.
  int64_t AckRegister = kSettingOff;
  int64_t AckFunCode = 0;
  int64_t BoxCounterRegister = kSettingOff;
};

// Read attempts per trigger event when max_retry is below 1.
inline constexpr int64_t kDefaultScannerReadAttempts = 30;
// Read attempts per trigger event: max_retry, or kDefaultScannerReadAttempts when below 1.
[[nodiscard]] int64_t scannerReadAttempts(const ScannerConfig& scanner);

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

// Attempts per photo when max_retry is below 1.
inline constexpr int64_t kDefaultCameraShotAttempts = 3;
// Attempts per photo: max_retry, or kDefaultCameraShotAttempts when below 1.
[[nodiscard]] int64_t cameraShotAttempts(const CameraConfig& camera);

struct HttpServerConfig {
  bool Enabled = false;
  std::string Host;  // a literal IPv4 or IPv6 address; empty: every address
  int64_t Port = 0;
  std::string DataDir;
  int64_t MaxWaitingShots = 2;  // shots of /api/v1/shot that may wait behind the running one
  int64_t MaxConnectionsPerAddress = 0;  // open connections from one client address
};

// Shots of /api/v1/shot that may wait behind the running one: max_waiting_shots, none when
// it is negative.
[[nodiscard]] int64_t maxWaitingShots(const HttpServerConfig& http);

// Connections the picture service keeps open at most (fewer when the open-file limit
// cannot hold them).
inline constexpr int64_t kMaxHttpConnections = 1000;
// Open connections the picture service allows from one client address when
// max_connections_per_address is absent or below 1.
inline constexpr int64_t kDefaultConnectionsPerAddress = 64;
// max_connections_per_address, or kDefaultConnectionsPerAddress when it is below 1.
[[nodiscard]] int64_t connectionsPerAddress(const HttpServerConfig& http);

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

// The per-container event records under <log.directory>/events.
inline constexpr int64_t kDefaultEventKeepDays = 30;
struct EventsConfig {
  // Day files older than this many days are removed by the log retention pass.
  int64_t KeepDays = 0;
};

// A setting the loader took at its upper bound instead of the value in the file.
struct CappedSetting {
  std::string key;        // as in config.json: "modbus.read_millis"
  int64_t value = 0;      // as written
  int64_t bound = 0;      // as used
  std::string_view unit;  // "ms" or "s"
};

// The start-up warning for a capped setting: "modbus.read_millis 4611686018427387904 is
// above its limit of 86400000 ms (a day): 86400000 ms is used".
[[nodiscard]] std::string cappedSettingText(const CappedSetting& capped);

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
  EventsConfig Events;
  // Not a key: the settings the loader capped, in key order, for the warnings at start
  // and for `scanbridgectl check-config`.
  std::vector<CappedSetting> Capped;
};

// Which station runs. The `protocol` text is matched byte for byte: "modbus" and
// "scanner" name their stations, and anything else (empty, "s7", a typo) runs the S7
// station. Decided here once; everything that depends on the station asks this.
enum class StationKind { S7, Modbus, Scanner };
[[nodiscard]] StationKind stationKind(std::string_view protocol);
// "s7", "modbus" or "scanner": the station's name in messages and labels.
[[nodiscard]] std::string_view stationName(StationKind kind);
// Whether the running station writes handshake codes to the PLC / reads a box counter.
[[nodiscard]] bool handshakeConfigured(const Config& config);
[[nodiscard]] bool boxCounterConfigured(const Config& config);

// The default of a setting: the value it takes when the file leaves it unset. What counts
// as unset depends on the setting: an empty text, 0, or (for counts) anything below 1.
struct NoDefault {};
struct IfEmpty {
  std::string_view value;
};
struct IfZero {
  int64_t value;
};
struct IfBelowOne {
  int64_t value;
};
// A duration setting: its default, and the most it may be (in `unit`); a larger value is
// taken as `most`.
template <class Default>
struct AtMost {
  Default fallback;
  int64_t most;
  std::string_view unit;
};
// The bounds of the duration settings.
template <class Default>
constexpr AtMost<Default> millisAtMost(Default fallback) {
  return AtMost<Default>{fallback, kMaxSettingMillis, "ms"};
}
template <class Default>
constexpr AtMost<Default> secondsAtMost(Default fallback) {
  return AtMost<Default>{fallback, kMaxSettingSeconds, "s"};
}

// Calls visit(section, key, field, fallback) for every key of config.json, in the order
// of the file's documented layout: section is "" for a top-level key, field the member
// of `config` (const when `config` is) and fallback one of the defaults above (for a
// duration, an AtMost holding its default and bound). A new key is one line here.
template <class ConfigRecord, class Visit>
requires std::same_as<std::remove_const_t<ConfigRecord>, Config>
void forEachConfigKey(ConfigRecord& c, Visit&& visit) {
  visit("", "protocol", c.Protocol, IfEmpty{"s7"});

  visit("s7", "model", c.S7.Model, NoDefault{});
  visit("s7", "host", c.S7.Host, NoDefault{});
  visit("s7", "port", c.S7.Port, IfZero{102});
  visit("s7", "rack", c.S7.Rack, NoDefault{});
  visit("s7", "slot", c.S7.Slot, NoDefault{});
  visit("s7", "db", c.S7.DB, NoDefault{});
  visit("s7", "trigger_byte", c.S7.TriggerByte, NoDefault{});
  visit("s7", "trigger_bit", c.S7.TriggerBit, NoDefault{});
  visit("s7", "string_addr", c.S7.StringAddr, NoDefault{});
  visit("s7", "string_max_length", c.S7.StringMaxLength, IfZero{20});
  visit("s7", "trigger_bytes", c.S7.TriggerBytes, IfZero{kDefaultS7TriggerBytes});
  visit("s7", "read_millis", c.S7.ReadMillis, millisAtMost(IfZero{kDefaultS7PollMillis}));
  visit("s7", "ack_byte", c.S7.AckByte, NoDefault{});
  visit("s7", "box_counter_byte", c.S7.BoxCounterByte, NoDefault{});

  visit("modbus", "host", c.Modbus.Host, NoDefault{});
  visit("modbus", "port", c.Modbus.Port, IfZero{502});
  visit("modbus", "slave_id", c.Modbus.SlaveID, NoDefault{});
  visit("modbus", "using_udp", c.Modbus.UsingUDP, NoDefault{});
  visit("modbus", "tcp_keepalive", c.Modbus.TCPKeepAlive, NoDefault{});
  visit("modbus", "read_millis", c.Modbus.ReadMillis, millisAtMost(IfZero{500}));
  visit("modbus", "trigger_addr", c.Modbus.TriggerAddr, NoDefault{});
  visit("modbus", "trigger_value", c.Modbus.TriggerValue, NoDefault{});
  visit("modbus", "trigger_fun_code", c.Modbus.TriggerFunCode, NoDefault{});
  visit("modbus", "string_addr", c.Modbus.StringAddr, NoDefault{});
  visit("modbus", "string_fun_code", c.Modbus.StringFunCode, NoDefault{});
  visit("modbus", "string_max_length", c.Modbus.StringMaxLength, NoDefault{});
  visit("modbus", "ack_register", c.Modbus.AckRegister, NoDefault{});
  visit("modbus", "ack_fun_code", c.Modbus.AckFunCode, IfZero{kDefaultAckFunCode});
  visit("modbus", "box_counter_register", c.Modbus.BoxCounterRegister, NoDefault{});

  visit("scanner", "host", c.Scanner.Host, NoDefault{});
  visit("scanner", "port", c.Scanner.Port, IfZero{502});
  visit("scanner", "slave_id", c.Scanner.SlaveID, NoDefault{});
  visit("scanner", "using_udp", c.Scanner.UsingUDP, NoDefault{});
  visit("scanner", "read_millis", c.Scanner.ReadMillis, millisAtMost(IfZero{500}));
  visit("scanner", "trigger_addr", c.Scanner.TriggerAddr, NoDefault{});
  visit("scanner", "trigger_value", c.Scanner.TriggerValue, NoDefault{});
  visit("scanner", "trigger_fun_code", c.Scanner.TriggerFunCode, NoDefault{});
  visit("scanner", "scanner_host", c.Scanner.ScannerHost, NoDefault{});
  visit("scanner", "scanner_port", c.Scanner.ScannerPort, NoDefault{});
  visit("scanner", "barcode_command", c.Scanner.BarcodeCommand, NoDefault{});
  visit("scanner", "barcode_delimiter", c.Scanner.BarcodeDelimiter, IfEmpty{"$"});
  visit("scanner", "barcode_regex", c.Scanner.BarcodeRegex, NoDefault{});
  visit("scanner", "read_timeout_seconds", c.Scanner.ReadTimeoutSeconds, secondsAtMost(IfZero{3}));
  visit("scanner", "max_retry", c.Scanner.MaxRetry, IfBelowOne{kDefaultScannerReadAttempts});
  visit("scanner", "enable_camera", c.Scanner.EnableCamera, NoDefault{});
  visit("scanner", "ack_register", c.Scanner.AckRegister, NoDefault{});
  visit("scanner", "ack_fun_code", c.Scanner.AckFunCode, IfZero{kDefaultAckFunCode});
  visit("scanner", "box_counter_register", c.Scanner.BoxCounterRegister, NoDefault{});

  visit("camera", "camera_host", c.Camera.CameraHost, NoDefault{});
  visit("camera", "camera_port", c.Camera.CameraPort, NoDefault{});
  visit("camera", "shot_command", c.Camera.ShotCommand, NoDefault{});
  visit("camera", "success_string", c.Camera.SuccessString, IfEmpty{"done"});
  visit("camera", "read_timeout_seconds", c.Camera.ReadTimeoutSeconds, secondsAtMost(IfZero{3}));
  visit("camera", "max_retry", c.Camera.MaxRetry, IfZero{kDefaultCameraShotAttempts});
  visit("camera", "wait_for_file_seconds", c.Camera.WaitForFileSeconds, secondsAtMost(IfBelowOne{5}));
  visit("camera", "wait_for_file_timeout", c.Camera.WaitForFileTimeout, secondsAtMost(IfBelowOne{30}));
  visit("camera", "watch_dir_base", c.Camera.WatchDirBase, NoDefault{});
  visit("camera", "watch_dir_key", c.Camera.WatchDirKey, NoDefault{});
  visit("camera", "data_dir", c.Camera.DataDir, NoDefault{});
  visit("camera", "picture_url_prefix", c.Camera.PictureUrlPrefix, NoDefault{});

  visit("http_server", "enabled", c.HttpServer.Enabled, NoDefault{});
  visit("http_server", "host", c.HttpServer.Host, NoDefault{});
  visit("http_server", "port", c.HttpServer.Port, IfZero{8080});
  visit("http_server", "data_dir", c.HttpServer.DataDir, NoDefault{});
  visit("http_server", "max_waiting_shots", c.HttpServer.MaxWaitingShots, NoDefault{});
  visit("http_server", "max_connections_per_address", c.HttpServer.MaxConnectionsPerAddress, IfZero{kDefaultConnectionsPerAddress});

  visit("metrics", "enabled", c.Metrics.Enabled, NoDefault{});
  visit("metrics", "host", c.Metrics.Host, IfEmpty{"127.0.0.1"});
  visit("metrics", "port", c.Metrics.Port, IfZero{9464});

  visit("wms", "api_url", c.WMS.APIURL, NoDefault{});
  visit("wms", "loc_code", c.WMS.LocCode, NoDefault{});
  visit("wms", "redeliver", c.WMS.Redeliver, NoDefault{});

  visit("log", "level", c.Log.Level, IfEmpty{"info"});
  visit("log", "directory", c.Log.Directory, IfEmpty{"./logs"});

  visit("events", "keep_days", c.Events.KeepDays, IfBelowOne{kDefaultEventKeepDays});
}

// The configuration file's name: what the service reads from its working directory, what the
// picture service never serves, and what `scanbridgectl` and a line directory look for.
inline constexpr std::string_view kConfigFileName = "config.json";

// Reads and decodes the first JSON value of the file at `path`, then applies the
// defaults and the bounds of the duration settings (applyConfigDefaults). Keys match in
// any ASCII letter case and unknown keys are skipped at any depth; a later duplicate
// wins; null leaves a value as it is; integers must be whole numbers that fit in 64
// bits; nothing after the first value is read. Errors:
// "打开配置文件失败: <cause>" (LocalIO) when the file cannot be opened or is not a regular
// file (a directory, FIFO or device is refused without waiting on it: "open <path>: not
// a regular file (a named pipe)"),
// "解析配置文件失败: <cause>" when it cannot be read (LocalIO) or decoded (Config; the cause
// names the setting, e.g. "s7.port: expected integer, got string", or the place of a
// syntax error).
[[nodiscard]] Result<Config> loadConfig(const std::string& path);

// Applies the defaults and bounds of forEachConfigKey to a decoded record (exposed for
// tests): each value past its bound becomes the bound and is listed in config.Capped.
void applyConfigDefaults(Config& config);
