// Several lines on one host. Each line is one configuration under the lines directory
// (/etc/scanbridge unless --etc-dir DIR or SCANBRIDGE_ETC_DIR says otherwise):
// DIR/NAME/config.json runs as the instance scanbridge@NAME.service, and DIR/config.json,
// when present, as the single scanbridge.service.
//
//   new-line NAME [--protocol P] [--etc-dir DIR] [--sample FILE]
//       writes DIR/NAME/config.json from the packaged sample (FILE; default
//       share/scanbridge/config.json beside the program's bin directory): loc_code NAME,
//       logs in /var/log/scanbridge/NAME, photos in /var/lib/scanbridge/NAME, metrics on,
//       and a picture-service port and a metrics port no other line's configuration uses
//   prometheus-targets [--etc-dir DIR]
//       a Prometheus file-based service-discovery list of every line's metrics address,
//       each with the label line=NAME
//
// check-config adds crossLineFindings for a configuration that is one of these lines.
// Stateless; new-line is the only command here that writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "ctl/config_check.h"

inline constexpr std::string_view kDefaultLinesDir = "/etc/scanbridge";
inline constexpr std::string_view kLinesDirVariable = "SCANBRIDGE_ETC_DIR";

// The lines directory: `option` when given, else $SCANBRIDGE_ETC_DIR when set and not
// empty, else /etc/scanbridge.
[[nodiscard]] std::filesystem::path linesDir(const std::optional<std::string>& option);

// One line's configuration as found on disk. `name` is the instance name (the directory
// under the lines directory), or "" for DIR/config.json.
struct LineConfig {
  std::string name;
  std::filesystem::path path;
  Result<Config> config;  // the loader's error for a file that cannot be loaded
};

// DIR/config.json and every DIR/NAME/config.json, sorted by name ("" first). A missing
// or unreadable DIR gives none.
[[nodiscard]] std::vector<LineConfig> findLineConfigs(const std::filesystem::path& dir);

// Warnings for the configuration at `path` (one of `lines`, found by its canonical path)
// that shares a listening port (of an enabled picture service or metrics listener) or a
// log, photo or camera directory with another line. None when `path` is not one of them.
[[nodiscard]] std::vector<Finding> crossLineFindings(const std::filesystem::path& path, const Config& config,
                                                     const std::vector<LineConfig>& lines);

// `args` are the words after "new-line" / "prometheus-targets". Status 0 done, 1 failure
// (err says why), 2 usage.
[[nodiscard]] CheckOutcome runNewLine(const std::vector<std::string_view>& args);
[[nodiscard]] CheckOutcome runPrometheusTargets(const std::vector<std::string_view>& args);

inline constexpr std::string_view kLineUsage =
    "       scanbridgectl new-line NAME [--protocol s7|modbus|scanner] [--etc-dir DIR] [--sample FILE]\n"
    "                                                    add a line: DIR/NAME/config.json (DIR: /etc/scanbridge)\n"
    "       scanbridgectl prometheus-targets [--etc-dir DIR]\n"
    "                                                    every line's metrics address, for Prometheus\n";
