// The writer of the per-container event records (event_record.h): appends each record as
// one line to the day file <log.directory>/events/YYYYMMDD.jsonl of the clock's local date,
// with a single write and no sync (a record for people; the undelivered journal stays the
// durable copy of a report). A write that fails is one error log line
// ("EventLog 写入事件记录失败: <cause>") and nothing else: the caller, a station, never
// waits on it or fails through it.
//
// A listener (the live stream of the picture service) hears every record written, on the
// writer's thread, right after the write; it must return at once. Thread-safe: the station
// and the redelivery append from their own threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/fs.h"
#include "core/mutex.h"
#include "events/event_record.h"
#include "log/logger.h"

class EventLog {
 public:
  using Listener = std::function<void(const EventRecord& record, std::string_view line)>;

  EventLog(std::string logDirectory, Logger& logger, Clock& clock);

  // Set before the first append (main does it before the station starts).
  void setListener(Listener listener);

  // Writes `record` to today's file and tells the listener.
  void append(const EventRecord& record);

  [[nodiscard]] const std::string& directory() const { return directory_; }

 private:
  Status writeLine(std::string_view line) REQUIRES(mu_);

  const std::string directory_;
  Logger& logger_;
  Clock& clock_;
  Listener listener_;
  Mutex mu_;
  UniqueFd file_ GUARDED_BY(mu_);
  std::string fileName_ GUARDED_BY(mu_);  // the day file file_ is open on
  bool cut_ GUARDED_BY(mu_) = false;      // the last write stopped inside its line
};
