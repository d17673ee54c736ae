// The journal of reports that could not be delivered to the WMS, and of those the WMS
// refused for good.
//
// When reportToWMS gives up, the report is appended as one JSON line to
// undelivered.jsonl in the log directory, so that no container's arrival is lost. The
// redelivery (redelivery.h) reads the oldest entry back and, once it is delivered or
// moved to rejected.jsonl, rewrites the journal without it: a new file, fsync, rename
// over the old one, fsync of the directory; the journal is never edited in place.
// Appends and rewrites take an exclusive flock on the journal (and re-open it when a
// rewrite replaced the file meanwhile), so an append is never lost to a rewrite, also
// between processes. Every file operation that makes data durable goes through the
// JournalFiles seam. An UndeliveredJournal holds no state beyond its paths: any number
// of them, on any threads, may share one directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "wms/journal_files.h"

inline constexpr std::string_view kUndeliveredJournalName = "undelivered.jsonl";
inline constexpr std::string_view kRejectedJournalName = "rejected.jsonl";

struct UndeliveredReport {
  Clock::WallTime time;
  std::string_view containerCode;
  std::string_view locationCode;
  std::string_view pictureUrl;
  std::string_view error;
};

// The journal line: {"time":"YYYY-MM-DD hh:mm:ss" (local),"containerCode":…,
// "locationCode":…,"pictureUrl":…,"error":…} and a line feed.
[[nodiscard]] std::string undeliveredLine(const UndeliveredReport& report);

// A journal line read back. containerCode and locationCode must be strings, pictureUrl a
// string, null or absent (empty); time is the line's "time" when it reads as a local time.
struct JournalEntry {
  std::string containerCode, locationCode, pictureUrl;
  std::optional<Clock::WallTime> time;
};
// Errors: "not JSON: <cause>", "not a JSON object", "<member> is missing or not a string".
[[nodiscard]] Result<JournalEntry> parseUndeliveredLine(std::string_view line);

// Entries waiting in the journal, and the time of the oldest one (when it has one).
struct JournalBacklog {
  size_t entries = 0;
  std::optional<Clock::WallTime> oldest;
};

class UndeliveredJournal {
 public:
  // `directory` empty means the working directory. `files` must outlive the journal.
  explicit UndeliveredJournal(std::string directory, JournalFiles& files = JournalFiles::system());

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::string& rejectedPath() const { return rejectedPath_; }

  // Appends the report (directory created with parents, 0755, when missing; the
  // directory fsynced when the journal is new) and returns the journal's path. Errors:
  // "create directory <dir>: …", "open <path>: …", "lock <path>: …", "write <path>: …",
  // "fsync <path>: …", "fsync <dir>: …".
  [[nodiscard]] Result<std::string> append(const UndeliveredReport& report);
  // The entry lines, oldest first, without line feeds; blank lines are skipped, a last
  // line cut short by a crash is included. A missing journal has none. Errors: "open …",
  // "lock …", "read <path>: …".
  [[nodiscard]] Result<std::vector<std::string>> entries() const;
  // Rewrites the journal without the first line equal to `line` (nothing to do when there
  // is none). On failure the old journal stays whole. Errors: as entries(), and
  // "open|write|fsync <path>.tmp: …", "rename <path>.tmp: …", "fsync <dir>: …".
  [[nodiscard]] Status remove(std::string_view line);
  // Appends `line` to rejected.jsonl with the time and reason, fsynced: an entry as
  // {"time":…,"reason":…,"entry":{…}}, a line that is not JSON as {…,"line":"…"}.
  // Errors: "open|write|fsync <rejected path>: …", "fsync <dir>: …".
  [[nodiscard]] Status reject(std::string_view line, std::string_view reason, Clock::WallTime when);
  // What the journal holds now, read without the lock (never blocks an append); a
  // missing journal is empty. Errors: "open …", "read …".
  [[nodiscard]] Result<JournalBacklog> backlog() const;

 private:
  std::string directory_, path_, rejectedPath_;
  JournalFiles& files_;
};

// UndeliveredJournal(directory).append(report).
[[nodiscard]] Result<std::string> appendUndeliveredReport(const std::string& directory,
                                                          const UndeliveredReport& report);
