/*
 * Turns an exception leaving a thread's body into text, and passes such text to one process-wide,
 * mutex-guarded report function, or to standard error while none is set.
 */
#include "core/thread_fault.h"

#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/mutex.h"

namespace {

Mutex& reportMutex() {
  static Mutex mu;
  return mu;
}

ThreadFaultReport& currentReport() {
  static ThreadFaultReport report;
  return report;
}

}  // namespace

void setThreadFaultReport(ThreadFaultReport report) {
  MutexLock lock(reportMutex());
  currentReport() = std::move(report);
}

void reportThreadFault(std::string_view thread, std::string_view what) {
  ThreadFaultReport report;
  {
    // Only the copy is made under the lock. The report runs after its release, so a slow one holds
    // up no other thread here.
    MutexLock lock(reportMutex());
    report = currentReport();
  }
  if (report) {
    report(thread, what);
    return;
  }
  const std::string line = fmt::format("thread {} failed: {}\n", thread, what);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::optional<std::string> catchThreadFault(const std::function<void()>& body) {
  try {
    body();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}
