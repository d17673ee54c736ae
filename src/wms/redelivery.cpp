#include "wms/redelivery.h"

#include <algorithm>

#include <fmt/format.h>

Redelivery::Redelivery(const Config& config, Logger& logger, Clock& clock, UndeliveredJournal& journal,
                       RedeliveryOptions options, ThreadStarter starter)
    : logger_(logger),
      clock_(clock),
      journal_(journal),
      options_(options),
      client_(config, logger, options.client),
      thread_(clock, "启动补发线程失败", std::move(starter)) {}

Redelivery::~Redelivery() { stop(); }

Status Redelivery::Start() {
  if (thread_.running()) return {};
  if (Status started = thread_.start([this] { run(); }); !started) {
    return std::unexpected(Error{started.error().message, ErrorKind::Other});
  }
  logger_.infof("Redelivery.Start 开始补发未送达的条码: {}", journal_.path());
  return {};
}

void Redelivery::stop() { thread_.stop(); }

void Redelivery::run() {
  while (!thread_.stopping()) {
    const RedeliveryStep step = redeliverOnce();
    if (step == RedeliveryStep::Delivered || step == RedeliveryStep::Rejected) continue;
    // The pause, on the clock; stop() ends it early. An early wake-up for any other
    // reason waits out the rest.
    const Clock::MonoTime until = clock_.monotonic() + options_.retryPause;
    while (clock_.monotonic() < until) {
      if (!thread_.waitUntil(until)) return;
    }
  }
}

void Redelivery::noteBacklog(const std::vector<std::string>& lines, size_t from) {
  std::optional<Clock::WallTime> oldest;
  if (from < lines.size()) {
    if (const Result<JournalEntry> entry = parseUndeliveredLine(lines[from]); entry) oldest = entry->time;
  }
  const size_t entries = lines.size() - std::min(from, lines.size());
  if (Metrics* const metrics = options_.client.metrics) {
    metrics->setJournalBacklog(static_cast<int64_t>(entries), oldest.value_or(Clock::WallTime{}));
  }
  MutexLock lock(mu_);
  backlogEntries_ = entries;
  oldest_ = oldest;
}

RedeliveryStep Redelivery::rejectEntry(const std::vector<std::string>& lines, std::string_view barcode,
                                       const std::string& reason, const std::string& logLine) {
  // The entry leaves the journal only once rejected.jsonl holds it.
  const std::string& line = lines.front();
  if (Status kept = journal_.reject(line, reason, clock_.now()); !kept) {
    logger_.errorf("Redelivery.RedeliverOnce 记录被拒绝的条码 {} 失败, {}秒后重试: {}", barcode,
                   options_.retryPause.count(), kept.error());
    return RedeliveryStep::JournalFailed;
  }
  ++rejected_;
  if (options_.client.metrics != nullptr) options_.client.metrics->reportsRejected.inc();
  logger_.errorf("{}", logLine);
  if (Status removed = journal_.remove(line); !removed) {
    logger_.errorf("Redelivery.RedeliverOnce 更新未送达记录失败, {}秒后重试: {}", options_.retryPause.count(),
                   removed.error());
    return RedeliveryStep::JournalFailed;
  }
  noteBacklog(lines, 1);
  return RedeliveryStep::Rejected;
}

RedeliveryStep Redelivery::redeliverOnce() {
  const Result<std::vector<std::string>> lines = journal_.entries();
  if (!lines) {
    logger_.errorf("Redelivery.RedeliverOnce 读取未送达记录失败, {}秒后重试: {}", options_.retryPause.count(),
                   lines.error());
    return RedeliveryStep::JournalFailed;
  }
  noteBacklog(*lines, 0);
  if (lines->empty()) return RedeliveryStep::Empty;

  const std::string& line = lines->front();
  const Result<JournalEntry> entry = parseUndeliveredLine(line);
  if (!entry) {
    // Kept whole in rejected.jsonl for a person to look at; it must not hold up the rest.
    const std::string reason = "未送达记录无法解析: " + entry.error().message;
    return rejectEntry(
        *lines, "", reason,
        fmt::format("Redelivery.RedeliverOnce 无法解析的未送达记录已移到 {}: {}", journal_.rejectedPath(), reason));
  }

  const WMSExchange exchange = client_.Send(entry->containerCode, entry->locationCode, entry->pictureUrl);
  if (exchange.status) {
    ++redelivered_;
    if (options_.client.metrics != nullptr) options_.client.metrics->reportsRedelivered.inc();
    logger_.infof("Redelivery.RedeliverOnce 成功补发条码 {} 位置={} 图片={} 请求={}, 响应={}", entry->containerCode,
                  entry->locationCode, entry->pictureUrl, exchange.request, exchange.answer);
    if (Status removed = journal_.remove(line); !removed) {
      // Delivered but still journaled: it goes again later (at least once, never lost).
      logger_.errorf("Redelivery.RedeliverOnce 更新未送达记录失败, {}秒后重试: {}", options_.retryPause.count(),
                     removed.error());
      return RedeliveryStep::JournalFailed;
    }
    noteBacklog(*lines, 1);
    return RedeliveryStep::Delivered;
  }
  if (refusedForGood(exchange)) {
    const std::string& reason = exchange.status.error().message;
    return rejectEntry(*lines, entry->containerCode, reason,
                       fmt::format("Redelivery.RedeliverOnce WMS拒绝补发的条码 {}, 已移到 {}: {}", entry->containerCode,
                                   journal_.rejectedPath(), reason));
  }
  ++failedAttempts_;
  logger_.warnf("Redelivery.RedeliverOnce 补发条码 {} 失败, {}秒后重试: {}", entry->containerCode,
                options_.retryPause.count(), exchange.status.error());
  return RedeliveryStep::Failed;
}

RedeliveryStats Redelivery::stats() const {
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
    s.oldestEntryAge = std::max(std::chrono::seconds{0},
                                std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - *s.oldestEntryTime));
  }
  return s;
}
