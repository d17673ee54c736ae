// Delivers the journaled undelivered reports once the WMS answers again (wms.redeliver).
//
// One background thread, owned by the Redelivery object (Start, stop, joined by the
// destructor), takes the oldest entry of undelivered.jsonl and makes one attempt with its
// own WMSClient, under the same rules as a station's report (barcode, location code and
// picture URL as journaled). Delivered: the journal's cursor moves past the entry and the
// next one follows at once. Refused for good (WMSVerdict::RefusedForGood), not a readable
// entry, or a line over kMaxJournalLine: it moves to rejected.jsonl. An answer that points
// at the link's set-up (WMSVerdict::SetupFault: wrong URL, credentials, proxy) says nothing
// about the entry: it stays at the head, the fault shows in Metrics::wmsConfigFaultStatus, and the
// redelivery pauses `faultPause`, doubling while the fault lasts up to `longestFaultPause`.
// An entry the WMS answers with 5xx `poisonAttempts` times in a row while it accepted the
// station's own reports (Metrics::reportsSent) in that time is taken to be what the WMS
// cannot digest and moves to rejected.jsonl, so it cannot hold up the rest for ever.
// Anything else: the entry stays and the next attempt comes after `retryPause`, which is
// also the pause between looks at an empty journal. The cursor moves only after the WMS accepted the entry or rejected.jsonl
// holds it, so a kill at any moment loses nothing and at worst sends one entry twice; a
// cursor move that fails is retried on its own before anything else, never by sending the
// entry again. Each step first writes the reports the station could only hold in memory;
// those the disk still refuses are sent from memory once the journal has nothing pending
// (or cannot be read), oldest first and under the same rules, so a WMS that answers gets
// them while the disk is full: delivered, or kept in rejected.jsonl, a report is dropped
// from memory; otherwise it stays held, to be written once the disk takes it.
// The station's reports go their own way and never wait for an attempt.
// An entry delivered, or rejected by the WMS, is appended to options.events (when given) as
// a "redelivered" or "rejected" event record of the same container: barcode, location and
// trigger time from the entry (its "time" for lines without "trigger"), the photo when the
// picture URL is one of ours, latency from the trigger to now.
// A wake() (a report journaled) ends the pause after an empty look at once. The pauses are waits on the Clock. redeliverOnce is for the thread (or a test that has
// not started it); stats() may be called from any thread. Config, Logger, Clock and
// journal must outlive the object.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/background_thread.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/mutex.h"
#include "events/event_log.h"
#include "log/logger.h"
#include "wms/undelivered_journal.h"
#include "wms/wms_client.h"

struct RedeliveryOptions {
  std::chrono::seconds retryPause{30};
  std::chrono::seconds faultPause{30};
  std::chrono::seconds longestFaultPause{300};
  int poisonAttempts = 20;
  WMSClientOptions client{};
  // Where a delivered or rejected entry becomes an event record; null: none is written.
  EventLog* events = nullptr;
};

enum class RedeliveryStep { Empty, Delivered, Rejected, Failed, Paused, JournalFailed };

// What the metrics read: counters since start, and the backlog as last seen.
struct RedeliveryStats {
  uint64_t redelivered = 0;     // entries the WMS accepted
  uint64_t rejected = 0;        // entries moved to rejected.jsonl
  uint64_t failedAttempts = 0;  // attempts that left the entry for later, pauses included
  size_t backlogEntries = 0;
  std::optional<Clock::WallTime> oldestEntryTime;
  std::chrono::seconds oldestEntryAge{0};  // now minus oldestEntryTime; 0 when none
};

class Redelivery {
 public:
  // `starter` creates the thread (the real one by default).
  Redelivery(const Config& config, Logger& logger, Clock& clock, UndeliveredJournal& journal,
             RedeliveryOptions options = {}, ThreadStarter starter = {});
  ~Redelivery();
  Redelivery(const Redelivery&) = delete;
  Redelivery& operator=(const Redelivery&) = delete;

  // Starts the thread unless it runs. Error: "启动补发线程失败: <cause>" when no thread can
  // be made.
  [[nodiscard]] Status Start();
  // Asks the thread to end and joins it; it ends after its attempt in progress, without
  // waiting out a pause.
  void stop();

  // A report was just journaled: ends the pause after a step that found the journal
  // empty, so the report goes out without waiting retryPause. The pause after a failed
  // attempt or a fault is still waited out. Any thread.
  void wake();

  // One step: looks at the oldest entry and acts on it, logging one line for the outcome.
  RedeliveryStep redeliverOnce();
  // The wait the latest redeliverOnce asks for before the next step: none after Delivered
  // or Rejected, the growing fault pause after Paused, else retryPause.
  [[nodiscard]] std::chrono::seconds pauseAfterStep() const { return pause_; }

  [[nodiscard]] RedeliveryStats stats() const;

 private:
  void run();
  void noteBacklog();
  RedeliveryStep step();
  // Leaves the entry at the head and pauses the redelivery for a set-up fault.
  RedeliveryStep pauseForFault(const JournalEntry& entry, const WMSExchange& exchange);
  // Whether this answer completes a run of 5xx answers that marks the entry as one the WMS
  // cannot take; any other answer ends the run.
  bool poisoned(const WMSExchange& exchange, uint64_t sentBefore);
  // What a step sends: the journal's head entry, or a report held in memory.
  struct Pending {
    const JournalHead* head = nullptr;  // null: `held` is sent
    const HeldReport* held = nullptr;
    [[nodiscard]] std::string_view text() const { return head != nullptr ? head->line.text : held->line; }
  };
  // Sends the readable entry `entry` of `pending` once and acts on the answer.
  RedeliveryStep send(const Pending& pending, const JournalEntry& entry);
  // Done with `pending`: moves the cursor past a journal entry (on failure keeps it to retry
  // and says JournalFailed), or drops a held report from memory.
  RedeliveryStep finishEntry(const Pending& pending, RedeliveryStep done);
  // Moves `pending` to rejected.jsonl, logs `logLine`, records the event of `entry` (null for
  // a line that is no readable entry) and finishes it.
  RedeliveryStep rejectEntry(const Pending& pending, const JournalEntry* entry, const std::string& reason,
                             const std::string& logLine);
  // Appends the event record of `entry` with `outcome` (when there is an event log).
  void record(const JournalEntry& entry, WmsOutcome outcome, std::string detail);

  const Config& config_;
  Logger& logger_;
  Clock& clock_;
  UndeliveredJournal& journal_;
  RedeliveryOptions options_;
  WMSClient client_;  // used by redeliverOnce only
  // An entry delivered or rejected whose cursor move has not reached the disk yet; used by
  // redeliverOnce only.
  std::optional<JournalHead> unsaved_;
  // Used by redeliverOnce only: the pause it asks for, the next fault pause, and the run of
  // 5xx answers for the head entry with Metrics::reportsSent when it began.
  std::chrono::seconds pause_{0};
  std::chrono::seconds nextFaultPause_;
  int serverErrors_ = 0;
  int headAttempts_ = 0;  // attempts made on the head entry since it became the head
  uint64_t sentWhenServerErrorsBegan_ = 0;
  std::atomic<uint64_t> redelivered_{0}, rejected_{0}, failedAttempts_{0};
  // Set by wake(), taken by the thread when its pause may end early.
  std::atomic<bool> journaled_{false};

  mutable Mutex mu_;
  size_t backlogEntries_ GUARDED_BY(mu_) = 0;
  std::optional<Clock::WallTime> oldest_ GUARDED_BY(mu_);
  // Last: its thread uses the members above.
  BackgroundThread thread_;
};
