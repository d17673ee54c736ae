// Finds and opens the service's plugins (service_plugin.h).
//
// A plugin NAME is the file NAME.so in lib/scanbridge beside the program's own
// directory's parent (an installation: <prefix>/bin/scanbridge and
// <prefix>/lib/scanbridge/NAME.so) or, failing that, in lib/scanbridge under the
// program's directory (the build tree). The program's location comes from
// /proc/self/exe, so neither the working directory nor the environment decides which
// code is loaded. A plugin, once open, stays loaded for the life of the process.
#pragma once

#include <string_view>

#include "core/error.h"

// The address of `entry` in plugin `name`. Errors: "cannot load plugin <name>: <cause>"
// with the cause from the system (program path unknown, file missing, dlopen or dlsym
// failed).
[[nodiscard]] Result<void*> loadPluginEntry(std::string_view name, const char* entry);
