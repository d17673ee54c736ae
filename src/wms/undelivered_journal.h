// The journal of reports that could not be delivered to the WMS, and of those the WMS
// refused for good.
//
// When reportToWMS gives up, the report is appended as one JSON line to
// undelivered.jsonl in the log directory, so that no container's arrival is lost. The
// journal is only ever appended to; undelivered.cursor (journal_format.h) says where the
// first entry not yet delivered or moved to rejected.jsonl starts. Delivering an entry
// moves the cursor (one small write in place and one fsync). Space is taken back when
// the cursor reaches the end (the journal is replaced by an empty file) or when the
// delivered front is over 1 MiB and over half the file (the rest is copied once into a
// new journal). A journal without a cursor file has nothing delivered yet.
//
// Appends and replacements take an exclusive flock on the journal (re-opening it when a
// replacement happened meanwhile), cursor moves an exclusive flock on the cursor file, so
// all of it is safe between processes. A station's append waits at most for one other
// append, or for the rename that ends a replacement, and never longer than kAppendLockWait
// on the Clock: a lock held longer (by a stuck or hostile process) fails the append like a
// disk error. A failed append leaves the journal as it was and keeps the report in memory
// (at most kMaxHeldReports), written before the next append or by writeHeld(); until then
// the redelivery may send it from memory (oldestHeld(), dropHeld()). The files are created
// kRecordFileMode (core/fs.h). Everything that makes data durable goes through the
// JournalFiles seam. One object is shared by the station and the redelivery; all methods
// are thread-safe. Reading never holds more than one line (kMaxJournalLine) in memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "core/metrics.h"
#include "core/mutex.h"
#include "wms/journal_files.h"
#include "wms/journal_format.h"

inline constexpr std::string_view kUndeliveredJournalName = "undelivered.jsonl";
inline constexpr std::string_view kRejectedJournalName = "rejected.jsonl";
inline constexpr std::string_view kJournalCursorName = "undelivered.cursor";
// Reports kept in memory while the journal cannot be written.
inline constexpr size_t kMaxHeldReports = 10000;
// The longest an append (the station's path) waits for the journal's lock, and how often
// it tries meanwhile.
inline constexpr std::chrono::milliseconds kAppendLockWait{2000};
inline constexpr std::chrono::milliseconds kAppendLockPoll{20};
// The delivered front of the journal is rewritten away once it is over this size (and
// over half the file).
inline constexpr uint64_t kCompactAfterBytes = 1 << 20;

// Entries waiting in the journal, their bytes, and the time of the oldest one.
struct JournalBacklog {
  size_t entries = 0;
  uint64_t bytes = 0;
  std::optional<Clock::WallTime> oldest;
};

// The first pending entry, as head() found it; advance() takes it back.
// A report held in memory: its journal line (without line feed) and a number that tells it
// from the others.
struct HeldReport {
  uint64_t serial = 0;
  std::string line;
};

struct JournalHead {
  JournalLine line;         // a cut line (line.cut()) or one without line feed is not an entry
  uint64_t inode = 0;       // the journal file it was read from
  uint64_t cursorAt = 0;    // where the cursor stood
  std::string cursorNote;   // what was wrong with the cursor file, when it made no sense
};

class UndeliveredJournal {
 public:
  // `directory` empty means the working directory. `files` and `clock` (which times the
  // waits for the lock) must outlive the journal.
  explicit UndeliveredJournal(std::string directory, JournalFiles& files = JournalFiles::system(),
                              Clock& clock = Clock::real());

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::string& rejectedPath() const { return rejectedPath_; }
  [[nodiscard]] const std::string& cursorPath() const { return cursorPath_; }

  // Appends the reports held in memory and then this one (directory created with
  // parents, 0755, when missing; the directory fsynced when the journal is new) and
  // returns the journal's path. On failure the journal is cut back to its length before
  // and the report is held in memory; the error names the cause and says so: "<cause>,
  // 已暂存内存等待写入 (共 <n> 条)", or ", 内存暂存已满 (<n> 条), 此条丢失" when the memory is
  // full. Causes: "create directory <dir>: …", "open|lock|write|fsync <path>: …", "fsync <dir>: …",
  // "lock <path>: still locked by another process after 2000 ms" (kAppendLockWait).
  [[nodiscard]] Result<std::string> append(const UndeliveredReport& report) EXCLUDES(mu_);
  // Writes the reports held in memory; the number written (0 when none was held).
  [[nodiscard]] Result<size_t> writeHeld() EXCLUDES(mu_);
  // How many reports are held; never waits (an append in progress may hold the lock).
  [[nodiscard]] size_t heldCount() const;
  // The journal lines of the reports held in memory, oldest first, each with its line feed.
  [[nodiscard]] std::string heldLines() const EXCLUDES(mu_);
  // The oldest report held in memory, or nothing.
  [[nodiscard]] std::optional<HeldReport> oldestHeld() const EXCLUDES(mu_);
  // Forgets the held report `serial` (delivered, or kept in rejected.jsonl) if it is still
  // the oldest held; false when it is not held any more (written to the journal meanwhile:
  // it will be sent from there again).
  bool dropHeld(uint64_t serial) EXCLUDES(mu_);
  // Appends whole lines (each ending with a line feed) as they are, in one write; nothing
  // is held on failure. Errors as append().
  [[nodiscard]] Status appendLines(std::string_view lines) EXCLUDES(mu_);

  // The first pending entry (blank lines skipped), or nothing when all are done. A cursor
  // that makes no sense is replaced by the start of the line at or before it (the start
  // of the journal when it belongs to another file or lies past the end) and written
  // back; JournalHead::cursorNote says what was wrong. Errors: "open|lock|read|write|fsync <path>: …".
  [[nodiscard]] Result<std::optional<JournalHead>> head();
  // Moves the cursor past `head` (nothing when someone else moved it meanwhile), and takes
  // the space back when it may. Errors: "open|lock|write|fsync <cursor path>: …".
  [[nodiscard]] Status advance(const JournalHead& head);

  // Appends `line` to rejected.jsonl with the time and reason, fsynced: an entry as
  // {"time":…,"reason":…,"entry":{…}}, a line that is not JSON as {…,"line":"…"}.
  // Errors: "open|lock|write|fsync <rejected path>: …", "fsync <dir>: …".
  [[nodiscard]] Status reject(std::string_view line, std::string_view reason, Clock::WallTime when);

  // What the journal holds from the cursor on, read without locks (never blocks an
  // append); a missing journal is empty. Repeated calls read only what changed since the
  // last one, and nothing but the cursor and the file's status while the journal file
  // (inode, size, modification time) and the cursor stay as they were. Errors: "open …", "read …".
  [[nodiscard]] Result<JournalBacklog> backlog() const EXCLUDES(countMu_);
  // Records in rejected.jsonl (0 when there is none), counted like backlog(): read again
  // only when the file changed, and only the appended part while it grows in place.
  // Errors: "open …", "read …".
  [[nodiscard]] Result<size_t> rejectedEntries() const EXCLUDES(countMu_);
  // Calls `visit` with each pending line (blank ones skipped), oldest first, until it
  // returns false. Errors: "open …", "read …".
  [[nodiscard]] Status forEachPending(const std::function<bool(const JournalLine&)>& visit) const;

  // Moves the entries of rejected.jsonl that `choose` picks (given the record's time,
  // reason and entry line) back to the end of the journal, then rewrites rejected.jsonl
  // without them; a crash in between leaves them in both files, never in neither. Holds
  // the rejected file's lock throughout. Returns how many moved.
  using RejectedChoice = std::function<bool(std::string_view time, std::string_view reason)>;
  [[nodiscard]] Result<size_t> retryRejected(const RejectedChoice& choose);

 private:
  // Appends `held` and then `bytes` under the journal's lock (waiting for it at most
  // kAppendLockWait) with one fsync; on failure the file is cut back to its length before.
  Status appendBytes(std::string_view held, std::string_view bytes);
  void forgetHeld() REQUIRES(mu_);

  std::string directory_, path_, rejectedPath_, cursorPath_;
  JournalFiles& files_;
  Clock& clock_;

  mutable Mutex mu_;
  // Journal lines not yet written (each with its line feed), oldest first; the serial
  // number and length of each.
  std::string held_ GUARDED_BY(mu_);
  std::deque<std::pair<uint64_t, size_t>> heldLines_ GUARDED_BY(mu_);
  uint64_t lastSerial_ GUARDED_BY(mu_) = 0;
  // heldLines_.size(), read without the lock.
  std::atomic<size_t> heldShown_{0};

  // The counts backlog() and rejectedEntries() keep between calls; a lock of their own, so
  // an append never waits for a count (a scrape of the metrics).
  mutable Mutex countMu_;
  // What backlog() counted last time: line feeds ending a non-empty line in [from, to)
  // of the journal file `inode` last modified at `modified` (nanoseconds), and the whole
  // answer while none of that has changed.
  struct Counted {
    uint64_t inode = 0, from = 0, to = 0;
    size_t lines = 0;
    int64_t modified = 0;
    std::optional<JournalBacklog> found;
  };
  mutable Counted counted_ GUARDED_BY(countMu_);
  // What rejectedEntries() counted last time: line feeds ending a non-empty line in the
  // first `size` bytes of rejected.jsonl `inode`, last modified at `modified`.
  struct CountedRecords {
    bool valid = false;
    uint64_t inode = 0, size = 0;
    int64_t modified = 0;
    size_t lines = 0;
  };
  mutable CountedRecords rejectedCounted_ GUARDED_BY(countMu_);
};

// One record of rejected.jsonl: its time and reason, and the journal line of its entry
// (nothing for a record that holds a raw "line" instead, or is not readable).
struct RejectedRecord {
  std::string time, reason;
  std::optional<std::string> entry;
};
[[nodiscard]] std::optional<RejectedRecord> parseRejectedLine(std::string_view line);

// Sets the journal gauges of `metrics` (entries, bytes, oldest entry, rejected records)
// from the files as they are now, and the reports held in memory from the journal, so that changes made outside the service show; cheap
// while the files stay as they were. A gauge whose file cannot be read keeps its value.
// Returns the backlog as read (or why it could not be). Thread-safe.
[[nodiscard]] Result<JournalBacklog> refreshJournalGauges(const UndeliveredJournal& journal, Metrics& metrics);

// UndeliveredJournal(directory).append(report).
[[nodiscard]] Result<std::string> appendUndeliveredReport(const std::string& directory,
                                                          const UndeliveredReport& report);
