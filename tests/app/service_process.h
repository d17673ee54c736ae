// Runs the service binary as a child process for end-to-end tests.
//
// The child starts in a given working directory with standard output and standard
// error sent to files outside it. Every wait is bounded; a child still running when
// its ServiceProcess is destroyed is killed by its PID and reaped. Not thread-safe:
// one test thread owns it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

void writeFile(const std::filesystem::path& path, const std::string& bytes);
[[nodiscard]] std::string readFile(const std::filesystem::path& path);

// How a child ended.
struct ExitInfo {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int status = 0;       // exit status, or the signal number
};

class ServiceProcess {
 public:
  // Starts `binary` with `args` in `workDir`. Aborts the test program when the child
  // cannot be started at all.
  ServiceProcess(const std::string& binary, const std::filesystem::path& workDir,
                 const std::vector<std::string>& args = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits up to `limit` for the child to end; nothing when it is still running.
  std::optional<ExitInfo> waitExit(std::chrono::milliseconds limit);

  // Kills the child (SIGKILL, by PID) if it still runs, and reaps it.
  void kill();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string out() const { return readFile(outputs_.path() / "stdout"); }
  [[nodiscard]] std::string err() const { return readFile(outputs_.path() / "stderr"); }

 private:
  TempDir outputs_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<ExitInfo> exit_;
};

// Re-checks `condition` until it holds or `limit` passes; returns its last value.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);
// A loopback port that was free a moment ago (the kernel picks it).
[[nodiscard]] uint16_t freePort();
