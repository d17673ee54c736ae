// Where the per-container event day files live: the folder "events" inside the log
// directory. The events module writes and reads them there; the log writer's retention
// pass prunes them. Pure function, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/fs.h"

// "<logDirectory>/events"; "./events" when `logDirectory` is empty.
[[nodiscard]] inline std::string eventsDirectory(std::string_view logDirectory) {
  return joinPath(logDirectory.empty() ? std::string_view(".") : logDirectory, "events");
}
