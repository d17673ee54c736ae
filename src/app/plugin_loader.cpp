/*
 * Derives two candidate paths from the running program's location, opens one and looks up the
 * entry symbol, returning at the first step that fails.
 */
#include "app/plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

Result<void*> loadPluginEntry(std::string_view name, const char* entry) {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return failf("cannot load plugin {}: /proc/self/exe: {}", name, ec.message());
  const std::string file = std::string(name) + ".so";
  // For /opt/sb/bin/scanbridge and the name http this gives /opt/sb/lib/scanbridge/http.so; the
  // next line gives /opt/sb/bin/lib/scanbridge/http.so.
  const std::filesystem::path installed = program.parent_path().parent_path() / "lib" / "scanbridge" / file;
  const std::filesystem::path built = program.parent_path() / "lib" / "scanbridge" / file;
  // An installed file that exists but cannot be read is still chosen and reported below; the built
  // one does not replace it.
  const std::filesystem::path& path = access(installed.c_str(), F_OK) == 0 ? installed : built;
  if (access(path.c_str(), R_OK) != 0) {
    return failf("cannot load plugin {}: {} (nor {}): {}", name, installed.string(), built.string(),
                 std::strerror(errno));
  }
  // RTLD_NOW: a plugin that does not fit this program fails here, not at some later call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return failf("cannot load plugin {}: {}", name, why != nullptr ? why : path.string());
  }
  void* symbol = dlsym(handle, entry);
  if (symbol == nullptr) {
    const char* why = dlerror();
    return failf("cannot load plugin {}: {}", name, why != nullptr ? why : entry);
  }
  // The handle is never closed, which keeps this address valid; the caller must cast it to the
  // entry's exact function type.
  return symbol;
}
