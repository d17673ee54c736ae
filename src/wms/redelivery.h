// Delivers the journaled undelivered reports once the WMS answers again (wms.redeliver).
//
// One background thread, owned by the Redelivery object (Start, stop, joined by the
// destructor), takes the oldest entry of undelivered.jsonl and makes one attempt with its
// own WMSClient, under the same rules as a station's report (barcode, location code and
// picture URL as journaled). Delivered: the journal's cursor moves past the entry and the
// next one follows at once. Refused for good (refusedForGood), not a readable entry, or a
// line over kMaxJournalLine: it moves to rejected.jsonl. Anything else: the entry stays and
// the next attempt comes after `retryPause`, which is also the pause between looks at an
// empty journal. The cursor moves only after the WMS accepted the entry or rejected.jsonl
// holds it, so a kill at any moment loses nothing and at worst sends one entry twice; a
// cursor move that fails is retried on its own before anything else, never by sending the
// entry again. Each step first writes the reports the station could only hold in memory.
// The station's reports go their own way and never wait for an attempt.
// The pauses are waits on the Clock. redeliverOnce is for the thread (or a test that has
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
#include "log/logger.h"
#include "wms/undelivered_journal.h"
#include "wms/wms_client.h"

struct RedeliveryOptions {
  std::chrono::seconds retryPause{30};
  WMSClientOptions client{};
};

enum class RedeliveryStep { Empty, Delivered, Rejected, Failed, JournalFailed };

// What the metrics read: counters since start, and the backlog as last seen.
struct RedeliveryStats {
  uint64_t redelivered = 0;     // entries the WMS accepted
  uint64_t rejected = 0;        // entries moved to rejected.jsonl
  uint64_t failedAttempts = 0;  // attempts that left the entry for later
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

  // One step: looks at the oldest entry and acts on it, logging one line for the outcome.
  RedeliveryStep redeliverOnce();

  [[nodiscard]] RedeliveryStats stats() const;

 private:
  void run();
  void noteBacklog();
  void writeHeldReports();
  // Moves the cursor past `head`; on failure keeps it to retry and says JournalFailed.
  RedeliveryStep finishEntry(const JournalHead& head, RedeliveryStep done);
  // Moves `head` to rejected.jsonl, logs `logLine`, and moves the cursor past it.
  RedeliveryStep rejectEntry(const JournalHead& head, std::string_view barcode, const std::string& reason,
                             const std::string& logLine);

  Logger& logger_;
  Clock& clock_;
  UndeliveredJournal& journal_;
  RedeliveryOptions options_;
  WMSClient client_;  // used by redeliverOnce only
  // An entry delivered or rejected whose cursor move has not reached the disk yet; used by
  // redeliverOnce only.
  std::optional<JournalHead> unsaved_;
  std::atomic<uint64_t> redelivered_{0}, rejected_{0}, failedAttempts_{0};

  mutable Mutex mu_;
  size_t backlogEntries_ GUARDED_BY(mu_) = 0;
  std::optional<Clock::WallTime> oldest_ GUARDED_BY(mu_);
  // Last: its thread uses the members above.
  BackgroundThread thread_;
};
