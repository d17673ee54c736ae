#include "wms/report.h"

std::chrono::nanoseconds longestReport(const WMSClientOptions& options) {
  return kReportAttempts * (std::chrono::nanoseconds(options.timeout) + kReportRetryPause);
}

void reportToWMS(WMSClient& client, Logger& logger, Clock& clock, UndeliveredJournal& journal, std::string_view barcode,
                 std::string_view pictureUrl) {
  Metrics* const metrics = client.options().metrics;
  Error lastError;
  for (int attempt = 1; attempt <= kReportAttempts; ++attempt) {
    logger.infof("reportToWMS 尝试上报条码 {} 第 {} 次", barcode, attempt);
    const Status status = client.ReportBarcode(barcode, pictureUrl);
    if (status) {
      if (metrics != nullptr) metrics->reportsSent.inc();
      logger.infof("reportToWMS 成功上报条码 {}", barcode);
      return;
    }
    lastError = status.error();
    if (metrics != nullptr) metrics->reportAttemptsFailed.inc();
    logger.errorf("reportToWMS 上报条码失败, 3秒后重试: {}", status.error());
    clock.sleepFor(kReportRetryPause);
  }
  logger.errorf("reportToWMS 上报条码 {} 多次失败，放弃重试", barcode);
  if (metrics != nullptr) metrics->reportsGivenUp.inc();

  // Keep the report for a later delivery instead of losing the container's arrival. It
  // counts as recorded only once the journal's fsync (and the directory's, for a new
  // journal) succeeded.
  const UndeliveredReport report{clock.now(), barcode, client.config().WMS.LocCode, pictureUrl, lastError.message};
  const Result<std::string> path = journal.append(report);
  if (!path) {
    logger.errorf("reportToWMS 记录未送达的条码 {} 失败: {}", barcode, path.error());
    if (metrics != nullptr) metrics->journalAppendFailures.inc();
    return;
  }
  if (metrics != nullptr) metrics->noteJournalAppend(report.time);
  logger.warnf("reportToWMS 未送达的条码 {} 已记录到 {}", barcode, *path);
}

void reportToWMS(WMSClient& client, Logger& logger, Clock& clock, std::string_view barcode,
                 std::string_view pictureUrl) {
  UndeliveredJournal journal(client.config().Log.Directory);
  reportToWMS(client, logger, clock, journal, barcode, pictureUrl);
}
