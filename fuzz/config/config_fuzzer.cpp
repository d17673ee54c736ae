// Feeds arbitrary bytes, as if they were config.json, through the real loader. The bytes
// live in an anonymous memory file opened by its /proc/self/fd path, so every run goes
// through open, fstat and read as a start-up does, without touching the disk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config.h"

namespace {

int memoryFile() {
  static const int fd = memfd_create("config.json", MFD_CLOEXEC);
  if (fd < 0) __builtin_trap();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memoryFile();
  if (::ftruncate(fd, 0) != 0) __builtin_trap();
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) __builtin_trap();
    done += static_cast<size_t>(n);
  }
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto config = loadConfig(path);
  if (config) {
    // The defaults always leave these set.
    if (config->Protocol.empty() || config->Log.Level.empty() || config->Log.Directory.empty() ||
        config->Scanner.BarcodeDelimiter.empty() || config->Scanner.MaxRetry < 1) {
      __builtin_trap();
    }
  } else if (config.error().message.rfind("解析配置文件失败: ", 0) != 0) {
    // The file is always there and readable: only decoding can fail.
    __builtin_trap();
  }
  return 0;
}
