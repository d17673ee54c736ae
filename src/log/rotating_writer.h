// Size- and day-rotating log file writer with gzip-compressed backups.
//
// RotatingWriter writes whole lines to <directory>/main.log, one write() per line, and
// rotates the file to main-YYYY-MM-DDThh-mm-ss.mmm.log before a write would take it past
// the size limit. A background retention pass (one thread, owned by the writer)
// deletes backups beyond the count or age limits and gzips the rest; it never blocks a
// writer. write() and rotate() are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/clock.h"
#include "log/logger.h"

struct RotatingWriterOptions {
  std::string directory;
  std::string fileName = "main.log";
  int64_t maxSize = 100LL * 1024 * 1024;
  int maxBackups = 30;
  std::chrono::hours maxAge{30 * 24};
  bool compress = true;
};

class RotatingWriter final : public LogSink {
 public:
  RotatingWriter(RotatingWriterOptions options, Clock& clock);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  Status write(std::string_view line) override;
  Status rotate();

 private:
  RotatingWriterOptions options_;
  Clock& clock_;
};

// The next local midnight after `now`: 00:00:00 local time at the start of the calendar
// day that contains now + 24 hours.
[[nodiscard]] Clock::WallTime nextLocalMidnight(Clock::WallTime now);
