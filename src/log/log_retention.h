// Retention of rotated log files: backup names, which backups to keep, gzip, and the
// background worker that runs the pass.
//
// A backup of main.log is named main-YYYY-MM-DDThh-mm-ss.mmm.log (local time of the
// rotation), main-….log.gz once compressed. The pass deletes backups beyond the count
// and age limits, then gzips the remaining plain ones. It only ever touches files whose
// names follow that layout, never main.log and never anything else in the directory.
//
// BackupRetention owns one thread, started by the first request and stopped and joined
// by its destructor; when it cannot be created, that request is dropped and the next
// one tries again. It is thread-safe; request() never blocks on a running pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/background_thread.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/error.h"
#include "core/thread_start.h"

// "<stem>-YYYY-MM-DDThh-mm-ss.mmm<ext>" with `when` in local time, e.g.
// backupFileName("main", ".log", t) == "main-2026-12-17T00-04-05.123.log".
[[nodiscard]] std::string backupFileName(std::string_view stem, std::string_view ext, Clock::WallTime when);

struct BackupFile {
  std::string name;
  Clock::WallTime time;  // from the name, read as local time
  bool compressed = false;
};

// Parses a directory entry name as a backup of <stem><ext> (plain or with ".gz").
// Returns nothing for every other name, including the live file and impossible dates.
[[nodiscard]] std::optional<BackupFile> parseBackupFileName(std::string_view name, std::string_view stem,
                                                            std::string_view ext);

struct RetentionPlan {
  std::vector<std::string> remove;    // names to delete
  std::vector<std::string> compress;  // plain backups to gzip
};

// Decides what one pass does with the backups found. Newest first, a backup and its
// .gz twin count as one; every entry met once more than `maxBackups` distinct backups
// have been counted is removed, then every remaining one older than now - maxAge, and
// the remaining plain ones are compressed. maxBackups or maxAge of zero disables that
// limit.
[[nodiscard]] RetentionPlan planRetention(std::vector<BackupFile> backups, Clock::WallTime now, int maxBackups,
                                          std::chrono::hours maxAge, bool compress);

// Writes the gzip form of `source` (default level) to `source`.gz with the source's mode,
// owner and group, then deletes the source. On failure the partial .gz is deleted and
// the source stays. `cancelled` is polled between blocks and aborts the work.
[[nodiscard]] Status gzipFile(const std::string& source, const std::function<bool()>& cancelled);

// The event day files among `names` ("YYYYMMDD.jsonl", a real date) dated more than
// `keepDays` days before the local date of `now`: with keepDays 30 on 2026-12-17,
// 20261117.jsonl stays and 20261116.jsonl goes. Nothing when keepDays is below 1.
[[nodiscard]] std::vector<std::string> expiredEventFiles(const std::vector<std::string>& names, Clock::WallTime now,
                                                         int64_t keepDays);

struct RetentionSettings {
  std::string directory;
  std::string stem;  // "main"
  std::string ext;   // ".log"
  int maxBackups = 30;
  std::chrono::hours maxAge{30 * 24};
  bool compress = true;
  // The per-container event day files: their directory (empty: none) and the days kept.
  std::string eventsDirectory = {};
  int64_t eventKeepDays = 0;
};

class BackupRetention {
 public:
  // `starter` creates the worker thread (the real one by default).
  BackupRetention(RetentionSettings settings, Clock& clock, ThreadStarter starter = {});
  ~BackupRetention();
  BackupRetention(const BackupRetention&) = delete;
  BackupRetention& operator=(const BackupRetention&) = delete;

  // Asks for one pass. Starts the worker on first use. A request while another is
  // still pending is dropped; a request during a running pass gets one more pass.
  // Error: "start the log retention thread: <cause>"; the request is then dropped.
  Status request();

  // Waits (real time, at most `timeout`) until no pass is pending or running. Returns
  // whether that happened. For tests and benchmarks.
  [[nodiscard]] bool waitIdle(std::chrono::milliseconds timeout);

 private:
  void run();
  // Takes the pending request, if any, and marks a pass as running.
  [[nodiscard]] bool takeRequest();
  void runPass();
  void removeExpiredEvents();

  const RetentionSettings settings_;
  Clock& clock_;

  Mutex mu_;
  CondVar idle_;
  bool pending_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;
  // Last: its thread uses the members above.
  BackgroundThread worker_;
};
