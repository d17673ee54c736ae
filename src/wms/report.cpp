#include "wms/report.h"

#include <utility>

ReportPolicy reportPolicy(bool redeliveryRuns, std::function<void()> journaled, StopSignal* stop) {
  if (!redeliveryRuns) return ReportPolicy{.attempts = kReportAttempts, .journaled = {}, .stop = stop};
  return ReportPolicy{.attempts = 1, .journaled = std::move(journaled), .stop = stop};
}

std::chrono::nanoseconds longestReport(const WMSClientOptions& options, int attempts) {
  const std::chrono::nanoseconds timeout(options.timeout);
  if (attempts <= 1) return timeout;
  return attempts * (timeout + kReportRetryPause);
}

ReportResult reportToWMS(WMSClient& client, Logger& logger, Clock& clock, UndeliveredJournal& journal,
                         std::string_view barcode, std::string_view pictureUrl, const ReportPolicy& policy,
                         std::optional<Clock::WallTime> trigger) {
  const Clock::MonoTime start = clock.monotonic();
  if (!trigger) trigger = clock.now();
  ReportResult result;
  const auto finish = [&](WmsOutcome outcome) {
    result.outcome = outcome;
    result.spent = clock.monotonic() - start;
    return result;
  };
  Metrics* const metrics = client.options().metrics;
  const bool handOver = policy.attempts <= 1;
  const int attempts = handOver ? 1 : policy.attempts;
  Error lastError;
  // A stop cut the attempts short.
  bool stopped = false;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    logger.infof("reportToWMS 尝试上报条码 {} 第 {} 次", barcode, attempt);
    result.attempts = attempt;
    const Status status = client.ReportBarcode(barcode, pictureUrl);
    const WMSVerdict verdict = client.lastVerdict();
    if (verdict == WMSVerdict::Delivered) {
      if (metrics != nullptr) metrics->reportsSent.inc();
      logger.infof("reportToWMS 成功上报条码 {}", barcode);
      result.lastError.clear();
      result.refusedForGood = false;
      return finish(WmsOutcome::Delivered);
    }
    lastError = status.error();
    result.lastError = lastError.message;
    result.refusedForGood = verdict == WMSVerdict::RefusedForGood;
    if (metrics != nullptr) metrics->reportAttemptsFailed.inc();
    if (handOver) {
      // The redelivery sends it, after what the journal holds already.
      logger.errorf("reportToWMS 上报条码失败, 已转交补发: {}", status.error());
      break;
    }
    if (policy.stop != nullptr && policy.stop->requested()) {
      logger.errorf("reportToWMS 上报条码失败, 服务正在停止, 不再重试: {}", status.error());
      stopped = true;
      break;
    }
    logger.errorf("reportToWMS 上报条码失败, 3秒后重试: {}", status.error());
    if (!pauseUnlessStopped(policy.stop, clock, kReportRetryPause)) {
      stopped = true;
      break;
    }
  }
  if (stopped) {
    // The service ends within its stop time-out: the journal keeps the report instead of
    // the attempts that are left.
    logger.warnf("reportToWMS 服务正在停止, 放弃重试条码 {} (已尝试 {} 次)", barcode, result.attempts);
  } else if (!handOver) {
    logger.errorf("reportToWMS 上报条码 {} 多次失败，放弃重试", barcode);
  }
  if (metrics != nullptr) metrics->reportsGivenUp.inc();

  // Keep the report for a later delivery instead of losing the container's arrival. It
  // counts as recorded only once the journal's fsync (and the directory's, for a new
  // journal) succeeded.
  const UndeliveredReport report{clock.now(), barcode, client.config().WMS.LocCode, pictureUrl, lastError.message,
                                 epochMillis(*trigger)};
  const Result<std::string> path = journal.append(report);
  if (!path) {
    logger.errorf("reportToWMS 记录未送达的条码 {} 失败: {}", barcode, path.error());
    if (metrics != nullptr) metrics->journalAppendFailures.inc();
    // A held report goes to a WMS that answers from memory: the redelivery need not wait
    // out its pause for it.
    if (policy.journaled && journal.heldCount() > 0) policy.journaled();
    return finish(WmsOutcome::Held);
  }
  if (metrics != nullptr) metrics->noteJournalAppend(report.time);
  logger.warnf("reportToWMS 未送达的条码 {} 已记录到 {}", barcode, *path);
  if (policy.journaled) policy.journaled();
  return finish(WmsOutcome::Journaled);
}

ReportResult reportToWMS(WMSClient& client, Logger& logger, Clock& clock, std::string_view barcode,
                         std::string_view pictureUrl) {
  UndeliveredJournal journal(client.config().Log.Directory);
  return reportToWMS(client, logger, clock, journal, barcode, pictureUrl);
}
