// The configuration file a scanbridgectl command works on, loaded as the service would load
// it in the file's own directory: a relative log.directory is taken from the directory that
// holds the file, so a command run elsewhere finds the same logs. Thread-safe (no state).
#pragma once

#include <string>

#include "core/config.h"
#include "core/error.h"

// loadConfig(file) with Log.Directory made relative to the file's directory ("." when
// empty) and cleaned lexically. Errors: those of loadConfig.
[[nodiscard]] Result<Config> loadConfigBesideFile(const std::string& file);
