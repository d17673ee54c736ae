// Writing the reports that the undelivered-reports journal could only hold in memory.
//
// A report whose journal append failed waits in the journal's memory (at most
// kMaxHeldReports) until the next append or a writeHeld(). The redelivery writes them at
// each of its steps; without a redelivery (wms.redeliver false, or its thread could not
// start) a HeldReportWriter does it: one background thread that looks every `interval`
// and writes what is held, so a disk that recovers gets the reports without waiting for
// the next report to fail. A report is then lost only when the process ends before the
// disk recovers.
//
// The writer's thread is owned by the object (start(), stop(), joined by the destructor)
// and waits on the Clock. writeOnce() is for the thread, or a test that has not started
// it. Logger, Clock and journal must outlive the object.
#pragma once

#include <chrono>
#include <string_view>

#include "core/background_thread.h"
#include "core/clock.h"
#include "core/error.h"
#include "log/logger.h"
#include "wms/undelivered_journal.h"

inline constexpr std::chrono::seconds kHeldReportsInterval{30};

// Writes the reports `journal` holds (nothing when none is held) and logs the outcome as
// "<who> 内存暂存的 <n> 条未送达记录已写入 <path>" (warning) or "<who> 内存暂存的 <n> 条
// 未送达记录仍无法写入, <retry>秒后重试: <cause>" (error). The number written.
size_t writeHeldReports(UndeliveredJournal& journal, Logger& logger, std::string_view who, std::chrono::seconds retry);

class HeldReportWriter {
 public:
  HeldReportWriter(Logger& logger, Clock& clock, UndeliveredJournal& journal,
                   std::chrono::seconds interval = kHeldReportsInterval, ThreadStarter starter = {});
  ~HeldReportWriter();
  HeldReportWriter(const HeldReportWriter&) = delete;
  HeldReportWriter& operator=(const HeldReportWriter&) = delete;

  // Starts the thread unless it runs. Error: "启动暂存写入线程失败: <cause>".
  [[nodiscard]] Status start();
  void stop();
  // One look: writes what is held. The number written.
  size_t writeOnce();

 private:
  void run();

  Logger& logger_;
  Clock& clock_;
  UndeliveredJournal& journal_;
  const std::chrono::seconds interval_;
  // Last: its thread uses the members above.
  BackgroundThread thread_;
};
