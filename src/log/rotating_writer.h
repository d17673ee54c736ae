// Size-rotating log file writer with gzip-compressed backups.
//
// RotatingWriter writes whole lines to <directory>/main.log, one write() per line with
// no buffering in the process, and renames the file to main-YYYY-MM-DDThh-mm-ss.mmm.log
// (local time from the injected Clock) before a write would take it past the size limit.
// The new main.log keeps the mode, owner and group of the one rotated out (0600 when
// there was none). After opening and after every rotation it asks its BackupRetention
// (log/log_retention.h) for a pass, which runs on the retention thread and never blocks
// a writer.
//
// One writer per log file; the logger owns it and the daily rotation holds a second
// reference. write() and rotate() are thread-safe and serialized by one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/clock.h"
#include "core/fs.h"
#include "log/log_retention.h"
#include "log/logger.h"

struct RotatingWriterOptions {
  std::string directory;
  std::string fileName = "main.log";
  int64_t maxSize = 100LL * 1024 * 1024;
  int maxBackups = 30;
  std::chrono::hours maxAge{30 * 24};
  bool compress = true;
  ThreadStarter threadStarter = {};  // of the retention thread; empty: the real one
  // The per-container event day files the retention pass prunes (RetentionSettings).
  std::string eventsDirectory = {};
  int64_t eventKeepDays = 0;
};

class RotatingWriter final : public LogSink {
 public:
  // Opens nothing yet: the file is looked at on the first write.
  RotatingWriter(RotatingWriterOptions options, Clock& clock);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends one line, rotating first when it would not fit. Errors: "write length N
  // exceeds maximum file size M" for a line longer than the limit, "error getting log
  // file info: …" when main.log cannot be examined, the rotation causes below, or the
  // write's own cause (e.g. disk full). The line is then lost; the next write tries again,
  // and starts with a line break when part of the lost line reached the file (or the file
  // found at opening ends inside a line), so lines are never glued together.
  Status write(std::string_view line) override;

  // Closes main.log, renames it to its backup name and opens a new, empty one. Causes:
  // "can't make directories for new logfile: …", "can't rename log file: …",
  // "can't open new logfile: …". After a failure the next write reopens the file.
  Status rotate();

  // The path of the live file, <directory>/main.log.
  [[nodiscard]] const std::string& path() const { return path_; }

  // Waits (real time, at most `timeout`) until the retention pass is idle. For tests and
  // benchmarks.
  [[nodiscard]] bool waitRetentionIdle(std::chrono::milliseconds timeout) { return retention_.waitIdle(timeout); }

 private:
  Status openExisting(size_t incoming) REQUIRES(mu_);
  Status rotateLocked() REQUIRES(mu_);
  void requestRetention();

  const RotatingWriterOptions options_;
  const std::string path_;
  std::string stem_;  // "main"
  std::string ext_;   // ".log"
  Clock& clock_;
  BackupRetention retention_;

  Mutex mu_;
  UniqueFd fd_ GUARDED_BY(mu_);
  int64_t size_ GUARDED_BY(mu_) = 0;
  // The file ends in a cut line: the next write starts with a line break.
  bool cut_ GUARDED_BY(mu_) = false;
};

// Creates `directory` and its missing parents with permission bits 0755; an existing
// directory is fine. The error is "mkdir <path>: <cause>" (core/fs.h makeDirectories).
[[nodiscard]] Status makeLogDirectory(const std::string& directory);
