/*
 * Moves reports held in the journal's memory to its file, either in one call or from a background
 * thread that repeats that call every interval until stopped.
 */
#include "wms/held_reports.h"

#include <utility>

size_t writeHeldReports(UndeliveredJournal& journal, Logger& logger, std::string_view who, std::chrono::seconds retry) {
  const size_t held = journal.heldCount();
  if (held == 0) return 0;
  // A failed write returns 0, the same as nothing held; only the log tells them apart.
  const Result<size_t> written = journal.writeHeld();
  if (!written) {
    logger.errorf("{} 内存暂存的 {} 条未送达记录仍无法写入, {}秒后重试: {}", who, held, retry.count(), written.error());
    return 0;
  }
  if (*written > 0) logger.warnf("{} 内存暂存的 {} 条未送达记录已写入 {}", who, *written, journal.path());
  return *written;
}

HeldReportWriter::HeldReportWriter(Logger& logger, Clock& clock, UndeliveredJournal& journal,
                                   std::chrono::seconds interval, ThreadStarter starter)
    : logger_(logger),
      clock_(clock),
      journal_(journal),
      interval_(interval),
      thread_(clock, "启动暂存写入线程失败", std::move(starter), "held reports") {}

HeldReportWriter::~HeldReportWriter() { stop(); }

Status HeldReportWriter::start() {
  return thread_.start([this] { run(); });
}

void HeldReportWriter::stop() { thread_.stop(); }

size_t HeldReportWriter::writeOnce() { return writeHeldReports(journal_, logger_, "HeldReportWriter", interval_); }

void HeldReportWriter::run() {
  Clock::MonoTime next = clock_.monotonic() + interval_;
  for (;;) {
    // The clock is checked again after each wait, so one that returns early does not write too
    // soon.
    while (clock_.monotonic() < next) {
      if (!thread_.waitUntil(next)) return;
    }
    writeOnce();
    // Counted from the end of the write: with 30 seconds, one finishing at 75 is followed by the
    // next at 105.
    next = clock_.monotonic() + interval_;
  }
}
