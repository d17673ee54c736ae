/*
 * Takes undelivered reports one at a time, sends each to the WMS and decides from the answer
 * whether it is finished, rejected or left for later. run() repeats redeliverOnce(), which calls
 * step() to choose an entry and then sets pause_ from the outcome. step() prefers the journal's
 * head and turns to reports held in memory when the journal has none or fails. send() maps the
 * verdict to finishEntry(), rejectEntry() or pauseForFault(). The run of 5xx answers and the
 * attempt count belong to the current entry and carry over between steps until it is done.
 */
#include "wms/redelivery.h"

#include <algorithm>

#include <fmt/format.h>

#include "events/picture_link.h"
#include "wms/held_reports.h"

Redelivery::Redelivery(const Config& config, Logger& logger, Clock& clock, UndeliveredJournal& journal,
                       RedeliveryOptions options, ThreadStarter starter)
    : config_(config),
      logger_(logger),
      clock_(clock),
      journal_(journal),
      options_(options),
      client_(config, logger, options.client),
      nextFaultPause_(options.faultPause),
      thread_(clock, "启动补发线程失败", std::move(starter), "redelivery") {}

Redelivery::~Redelivery() { stop(); }

Status Redelivery::Start() {
  if (thread_.running()) return {};
  if (Status started = thread_.start([this] { run(); }); !started) {
    // Keeps the message but reports the failure as ErrorKind::Other, whatever kind the thread
    // gave.
    return std::unexpected(Error{started.error().message, ErrorKind::Other});
  }
  logger_.infof("Redelivery.Start 开始补发未送达的条码: {}", journal_.path());
  return {};
}

void Redelivery::stop() { thread_.stop(); }

void Redelivery::wake() {
  // The flag must be set before the wake-up: a thread woken first could find it false and go back
  // to waiting out the pause.
  journaled_.store(true);
  thread_.wake();
}

void Redelivery::run() {
  while (!thread_.stopping()) {
    // What is journaled from here on is seen by this step.
    journaled_.store(false);
    const bool empty = redeliverOnce() == RedeliveryStep::Empty;
    // After a delivery or rejection the next entry follows directly, with the stop check of the
    // loop in between.
    if (pause_ == std::chrono::seconds{0}) continue;
    // The pause, on the clock; stop() ends it early, and so does a report journaled
    // after an empty look. An early wake-up for any other reason waits out the rest.
    const Clock::MonoTime until = clock_.monotonic() + pause_;
    while (clock_.monotonic() < until) {
      if (!thread_.waitUntil(until)) return;
      if (empty && journaled_.load()) break;
    }
  }
}

void Redelivery::noteBacklog() {
  Metrics* const metrics = options_.client.metrics;
  const Result<JournalBacklog> backlog =
      metrics != nullptr ? refreshJournalGauges(journal_, *metrics) : journal_.backlog();
  if (!backlog) return;  // the gauges keep what they showed; the next step reads again
  // The lock is taken once the backlog has been fetched, so stats() on another thread waits for no
  // more than these two assignments.
  MutexLock lock(mu_);
  backlogEntries_ = backlog->entries;
  oldest_ = backlog->oldest;
}

RedeliveryStep Redelivery::finishEntry(const Pending& pending, RedeliveryStep done) {
  if (pending.head == nullptr) {
    // Not dropped when the station wrote it to the journal meanwhile: it is sent again from
    // there, at least once as any entry.
    (void)journal_.dropHeld(pending.held->serial);
    noteBacklog();
    return done;
  }
  const JournalHead& head = *pending.head;
  if (Status moved = journal_.advance(head); !moved) {
    // Done with the WMS but not yet on disk: only the cursor move is tried again.
    unsaved_ = head;
    logger_.errorf("Redelivery.RedeliverOnce 更新未送达记录游标失败, {}秒后重试: {}", options_.retryPause.count(),
                   moved.error());
    return RedeliveryStep::JournalFailed;
  }
  noteBacklog();
  return done;
}

// The order matters: write to rejected.jsonl, count, record, then finish. If the write fails,
// nothing else has changed and the entry comes up again in a later step. `entry` is null for a
// line that could not be read, which then gets no event record.
RedeliveryStep Redelivery::rejectEntry(const Pending& pending, const JournalEntry* entry, const std::string& reason,
                                       const std::string& logLine) {
  const std::string_view barcode = entry != nullptr ? std::string_view(entry->containerCode) : std::string_view();
  // The cursor moves past the entry (a held report is dropped) only once rejected.jsonl holds it.
  if (Status kept = journal_.reject(pending.text(), reason, clock_.now()); !kept) {
    logger_.errorf("Redelivery.RedeliverOnce 记录被拒绝的条码 {} 失败, {}秒后重试: {}", barcode,
                   options_.retryPause.count(), kept.error());
    return RedeliveryStep::JournalFailed;
  }
  // Counted before the cursor moves. Should that move fail, it alone is repeated, so a journal
  // entry is not counted twice.
  ++rejected_;
  if (options_.client.metrics != nullptr) options_.client.metrics->reportsRejected.inc();
  logger_.errorf("{}", logLine);
  if (entry != nullptr) record(*entry, WmsOutcome::Rejected, reason);
  return finishEntry(pending, RedeliveryStep::Rejected);
}

RedeliveryStep Redelivery::redeliverOnce() {
  const RedeliveryStep done = step();
  // Returns before the resets below, so the doubled nextFaultPause_ and the fault status in the
  // metrics last until a step ends otherwise.
  if (done == RedeliveryStep::Paused) return done;  // pause_ is set
  // Any other outcome ends a set-up fault and starts its pauses afresh.
  nextFaultPause_ = options_.faultPause;
  if (options_.client.metrics != nullptr) options_.client.metrics->wmsConfigFaultStatus.set(0);
  // Failed and JournalFailed keep both counts, as the same entry may still be at the head.
  if (done == RedeliveryStep::Delivered || done == RedeliveryStep::Rejected || done == RedeliveryStep::Empty) {
    serverErrors_ = 0;  // a new head entry
    headAttempts_ = 0;
  }
  const bool atOnce = done == RedeliveryStep::Delivered || done == RedeliveryStep::Rejected;
  pause_ = atOnce ? std::chrono::seconds{0} : options_.retryPause;
  return done;
}

RedeliveryStep Redelivery::pauseForFault(const JournalEntry& entry, const WMSExchange& exchange) {
  ++failedAttempts_;
  // send() returns for a set-up fault without asking poisoned(), so the run of 5xx answers has to
  // be ended here.
  serverErrors_ = 0;
  pause_ = nextFaultPause_;
  // With the default options the pauses are 30, 60, 120, 240 and then 300 seconds for as long as
  // the fault lasts.
  nextFaultPause_ = std::min(nextFaultPause_ * 2, options_.longestFaultPause);
  if (options_.client.metrics != nullptr) options_.client.metrics->wmsConfigFaultStatus.set(exchange.httpStatus);
  logger_.errorf("Redelivery.RedeliverOnce WMS返回 {}, 请检查WMS地址、凭据或代理配置; 条码 {} 留在队首, 补发暂停{}秒: {}",
                 exchange.httpStatus, entry.containerCode, pause_.count(), exchange.status.error());
  return RedeliveryStep::Paused;
}

bool Redelivery::poisoned(const WMSExchange& exchange, uint64_t sentBefore) {
  if (exchange.verdict != WMSVerdict::ServerError || exchange.httpStatus < 500 || exchange.httpStatus > 599) {
    serverErrors_ = 0;
    return false;
  }
  // The count comes from before the first failing attempt, so a station report accepted during
  // that attempt also speaks for a working WMS.
  if (serverErrors_++ == 0) sentWhenServerErrorsBegan_ = sentBefore;
  // Without metrics there is no sign that the WMS takes other reports, so an entry is then not
  // given up for its 5xx answers.
  if (options_.client.metrics == nullptr || serverErrors_ < options_.poisonAttempts) return false;
  // With the default of 20, a run begun at 100 sent reports is not enough at the 20th 5xx if the
  // count is still 100. If it reads 103 at the 21st, the entry is poisoned. During an outage, when
  // nothing gets through, the entry therefore stays.
  return options_.client.metrics->reportsSent.value() > sentWhenServerErrorsBegan_;
}

RedeliveryStep Redelivery::step() {
  (void)writeHeldReports(journal_, logger_, "Redelivery.RedeliverOnce", options_.retryPause);
  // Without a usable journal the reports held in memory may still go out.
  bool journalFailed = false;
  // A finished entry still waits for its cursor move. This comes before journal_.head(), and on
  // failure the head is not read at all, so that entry is not sent again.
  if (unsaved_) {
    if (Status moved = journal_.advance(*unsaved_); !moved) {
      logger_.errorf("Redelivery.RedeliverOnce 更新未送达记录游标失败, {}秒后重试: {}", options_.retryPause.count(),
                     moved.error());
      journalFailed = true;
    } else {
      unsaved_.reset();
    }
  }
  Result<std::optional<JournalHead>> head = std::optional<JournalHead>();
  if (!journalFailed) {
    head = journal_.head();
    if (!head) {
      logger_.errorf("Redelivery.RedeliverOnce 读取未送达记录失败, {}秒后重试: {}", options_.retryPause.count(),
                     head.error());
      journalFailed = true;
    } else {
      noteBacklog();
    }
  }
  // journalFailed is tested first because `head` may hold an error, and then *head must not be
  // read.
  if (journalFailed || !*head) {
    // Nothing pending in the journal: the reports it could not take yet, oldest first.
    const std::optional<HeldReport> held = journal_.oldestHeld();
    // The two outcomes pause equally long, but a wake() cuts short only the pause after Empty.
    if (!held) return journalFailed ? RedeliveryStep::JournalFailed : RedeliveryStep::Empty;
    const Pending pending{.held = &*held};
    const Result<JournalEntry> entry = parseUndeliveredLine(held->line);
    if (!entry) {
      const std::string reason = "未送达记录无法解析: " + entry.error().message;
      return rejectEntry(pending, nullptr, reason,
                         fmt::format("Redelivery.RedeliverOnce 无法解析的未送达记录已移到 {}: {}",
                                     journal_.rejectedPath(), reason));
    }
    return send(pending, *entry);
  }
  if (!(*head)->cursorNote.empty()) {
    logger_.warnf("Redelivery.RedeliverOnce 未送达记录游标 {} 无效: {}", journal_.cursorPath(), (*head)->cursorNote);
  }

  const JournalLine& line = (*head)->line;
  // Points into the local `head`, which lives until send() or rejectEntry() has returned.
  const Pending pending{.head = &**head};
  // Checked before parsing: the text of a cut line is incomplete, and a JSON error would hide the
  // real reason, its length.
  if (line.cut()) {
    // Only its first bytes are kept in rejected.jsonl; it cannot be a report we wrote.
    const std::string reason = fmt::format("未送达记录过长: {} 字节, 上限 {} 字节", line.length, kMaxJournalLine);
    return rejectEntry(
        pending, nullptr, reason,
        fmt::format("Redelivery.RedeliverOnce 过长的未送达记录已移到 {}: {}", journal_.rejectedPath(), reason));
  }
  const Result<JournalEntry> entry = parseUndeliveredLine(line.text);
  if (!entry) {
    // Kept whole in rejected.jsonl for a person to look at; it must not hold up the rest.
    const std::string reason = "未送达记录无法解析: " + entry.error().message;
    return rejectEntry(
        pending, nullptr, reason,
        fmt::format("Redelivery.RedeliverOnce 无法解析的未送达记录已移到 {}: {}", journal_.rejectedPath(), reason));
  }
  return send(pending, *entry);
}

RedeliveryStep Redelivery::send(const Pending& pending, const JournalEntry& entry) {
  Metrics* const metrics = options_.client.metrics;
  // Read before the request goes out; poisoned() needs the value from before the attempt.
  const uint64_t sentBefore = metrics != nullptr ? metrics->reportsSent.value() : 0;
  const WMSExchange exchange = client_.send(entry.containerCode, entry.locationCode, entry.pictureUrl);
  // Raised before the answer is handled, so an event record counts the attempt that settled the
  // entry.
  ++headAttempts_;
  switch (exchange.verdict) {
    case WMSVerdict::Delivered: {
      ++redelivered_;
      if (options_.client.metrics != nullptr) options_.client.metrics->reportsRedelivered.inc();
      if (pending.head != nullptr) {
        logger_.infof("Redelivery.RedeliverOnce 成功补发条码 {} 位置={} 图片={} 请求={}, 响应={}", entry.containerCode,
                      entry.locationCode, entry.pictureUrl, exchange.request, exchange.answer);
      } else {
        logger_.infof("Redelivery.RedeliverOnce 成功补发内存暂存的条码 {} 位置={} 图片={} 请求={}, 响应={}",
                      entry.containerCode, entry.locationCode, entry.pictureUrl, exchange.request, exchange.answer);
      }
      // Recorded before the cursor move, which may fail and be retried without coming through here
      // again.
      record(entry, WmsOutcome::Redelivered, "");
      return finishEntry(pending, RedeliveryStep::Delivered);
    }
    case WMSVerdict::RefusedForGood: {
      const std::string& reason = exchange.status.error().message;
      return rejectEntry(pending, &entry, reason,
                         fmt::format("Redelivery.RedeliverOnce WMS拒绝补发的条码 {}, 已移到 {}: {}",
                                     entry.containerCode, journal_.rejectedPath(), reason));
    }
    case WMSVerdict::SetupFault: return pauseForFault(entry, exchange);
    case WMSVerdict::ServerError:
    case WMSVerdict::Unreadable:
    case WMSVerdict::NoAnswer: break;  // may go through later
  }
  if (poisoned(exchange, sentBefore)) {
    // `metrics` is not null here, as poisoned() returns false without it.
    const std::string reason =
        fmt::format("WMS连续{}次以5xx拒绝补发此条码, 同期接受了站点的{}条上报; 最后一次: {}", serverErrors_,
                    metrics->reportsSent.value() - sentWhenServerErrorsBegan_, exchange.status.error().message);
    return rejectEntry(pending, &entry, reason,
                       fmt::format("Redelivery.RedeliverOnce WMS反复无法处理的条码 {}, 已移到 {}: {}",
                                   entry.containerCode, journal_.rejectedPath(), reason));
  }
  // Reached when the entry stays for a plain retry; a set-up fault is counted in pauseForFault(),
  // and a rejection is not a failed attempt.
  ++failedAttempts_;
  logger_.warnf("Redelivery.RedeliverOnce 补发条码 {} 失败, {}秒后重试: {}", entry.containerCode,
                options_.retryPause.count(), exchange.status.error());
  return RedeliveryStep::Failed;
}

void Redelivery::record(const JournalEntry& entry, WmsOutcome outcome, std::string detail) {
  if (options_.events == nullptr) return;
  // Read once for both the fallback trigger and the latency, so an entry with neither trigger nor
  // time gets a latency of 0.
  const Clock::WallTime now = clock_.now();
  EventRecord event;
  // Lines of older versions carry only the time the report was journaled.
  event.triggerMs = entry.triggerMs ? *entry.triggerMs : epochMillis(entry.time.value_or(now));
  event.station = stationName(stationKind(config_.Protocol));
  event.locCode = entry.locationCode;
  event.barcode = entry.containerCode;
  event.photo = photoOfPictureUrl(config_.Camera.PictureUrlPrefix, entry.pictureUrl);
  // An entry whose picture URL gives no photo is recorded as Off, whether the URL was empty or not
  // recognised.
  event.shot = event.photo.empty() ? ShotOutcome::Off : ShotOutcome::Taken;
  event.wms = outcome;
  event.attempts = headAttempts_;
  event.detail = std::move(detail);
  event.latencyMs = static_cast<double>(epochMillis(now) - event.triggerMs);
  options_.events->append(event);
}

RedeliveryStats Redelivery::stats() const {
  // The counters are atomics read one after another, so they may differ by a step in progress; the
  // lock keeps the backlog size and its oldest time from the same look.
  RedeliveryStats s;
  s.redelivered = redelivered_;
  s.rejected = rejected_;
  s.failedAttempts = failedAttempts_;
  {
    MutexLock lock(mu_);
    s.backlogEntries = backlogEntries_;
    s.oldestEntryTime = oldest_;
  }
  if (s.oldestEntryTime) {
    // The wall clock can be set back behind the entry's time; the age is then 0 instead of
    // negative.
    s.oldestEntryAge = std::max(std::chrono::seconds{0},
                                std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - *s.oldestEntryTime));
  }
  return s;
}
