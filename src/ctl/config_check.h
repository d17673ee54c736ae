// The configuration check behind `scanbridgectl check-config`: the values of a loaded
// configuration that the chosen station (and the HTTP picture service, when enabled)
// cannot use, or will use in a way the value does not suggest, and the configuration as
// the service will run it.
//
// Read-only: nothing here creates, writes or connects; the file-system checks only
// stat() and access() paths, as the user running the check. Thread-safe (no state).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "station/pass_bound.h"

enum class Severity { Warning, Error };

// One value and what it does. An Error means the station (or the service it belongs to)
// can never do its job with it; a Warning that it runs, but not as the value suggests.
struct Finding {
  Severity severity = Severity::Warning;
  std::string key;     // as in config.json, e.g. "modbus.trigger_fun_code"
  std::string value;   // as JSON text: 7, "", "ftp://user:xxxxx@host/" (passwords masked)
  std::string effect;  // one sentence
};

// The findings for a configuration as loadConfig returns it. Relative paths are taken
// from `workDir`, the directory the service runs in (the one holding config.json).
[[nodiscard]] std::vector<Finding> checkConfig(const Config& config, const std::filesystem::path& workDir);

// The configuration as the service uses it, as indented JSON in the layout of
// config.json: the loader's defaults, plus the substitutions the stations make at use
// (modbus.string_max_length 100 below 1, camera.max_retry 3 below 1, read_millis at least
// 100); passwords in URLs masked.
[[nodiscard]] std::string effectiveConfigJson(const Config& config);

// A configured path as the service opens it: `path` cleaned, a relative one taken from
// `workDir` ("./logs" in /etc/scanbridge/a gives "/etc/scanbridge/a/logs").
[[nodiscard]] std::string resolvePath(const std::string& path, const std::filesystem::path& workDir);

// `text` as a JSON string, as findings show text values; invalid UTF-8 (paths are bytes)
// shows as U+FFFD.
[[nodiscard]] std::string jsonText(std::string_view text);

// "error   key = value: effect" (or "warning ...").
[[nodiscard]] std::string findingLine(const Finding& finding);

// Which bytes the S7 station tests the trigger bit in: "trigger: bit 3 of DB 1 byte 10
// (and byte 11)", without the bracket when s7.trigger_bytes is 1.
[[nodiscard]] std::string s7TriggerText(const S7Config& s7);

// Where the handshake of the station `config` runs is: "handshake: code byte DB 100 byte 20,
// box counter DB 100 bytes 22-23", "handshake: code register 40 (function 6), box counter
// register 41", "handshake: off" (with ", box counter …" when only the counter is set).
[[nodiscard]] std::string handshakeText(const Config& config);
// Whether the station `config` runs writes handshake codes.
[[nodiscard]] bool handshakeOn(const Config& config);

// The shortest trigger hold no container is missed with when the PLC does not wait for
// the handshake (the look-away plus one poll pause and one trigger read), and with
// `handshake` the time-out the PLC should give the station's final code; each line ends
// in "\n".
[[nodiscard]] std::string triggerHoldText(const LookAway& lookAway, bool handshake);

struct CheckOutcome {
  int status = 0;   // 0: the station can run; 1: load failure or an Error finding
  std::string out;  // effective configuration, findings, verdict
  std::string err;  // "加载配置文件失败: …" when the file cannot be loaded
};

// The whole command for the file at `path`. With `linesDir`, a configuration that is one
// of that directory's lines (ctl/line_commands.h) is also compared with the others.
[[nodiscard]] CheckOutcome runCheckConfig(const std::string& path,
                                          const std::optional<std::filesystem::path>& linesDir = std::nullopt);
