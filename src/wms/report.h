// How a barcode report reaches the warehouse management system: tried again after a
// pause, and kept in the undelivered-reports journal when the WMS cannot be reached.
//
// reportToWMS makes up to ten attempts through a WMSClient with a 3-second pause after
// each failure and never reports an error to its caller; a report it gives up on is
// appended to the journal (undelivered_journal.h). When a redelivery thread sends the
// journal (wms.redeliver), one attempt is made instead and a failed report goes to the
// journal at once, so the station is back at its trigger without waiting for the WMS.
// Once the service is asked to stop (ReportPolicy::stop), a report makes no further
// attempt: the pause after a failure ends at once and the report goes to the journal. An
// attempt under way when the stop comes is let finish (it is bounded by the client's
// time-out), so a report the WMS accepted is never journaled as well.
// Runs on the thread that owns the client (one station thread).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/stop_signal.h"
#include "events/event_record.h"
#include "log/logger.h"
#include "wms/undelivered_journal.h"
#include "wms/wms_client.h"

// reportToWMS's attempts per report and its pause after each failed one.
inline constexpr int kReportAttempts = 10;
inline constexpr std::chrono::seconds kReportRetryPause{3};

// How many attempts a report gets before it goes to the journal, and who hears of it.
struct ReportPolicy {
  // kReportAttempts, each failure followed by kReportRetryPause; 1 (no pause) when a
  // redelivery sends the journal.
  int attempts = kReportAttempts;
  // Called once a report is in the journal, or held in memory because the journal could
  // not take it (to wake the redelivery, which sends both).
  std::function<void()> journaled;
  // The service's stop: once requested, no further attempt is made and the pause after a
  // failure ends at once. Null: the pauses are sleeps on the clock and run to the end.
  StopSignal* stop = nullptr;
};

// What became of one report, for the station's event record.
struct ReportResult {
  WmsOutcome outcome = WmsOutcome::Delivered;  // Delivered, Journaled or Held
  int attempts = 0;                            // ReportBarcode calls made
  std::string lastError = {};                  // the last failed attempt's error; empty when delivered
  std::chrono::nanoseconds spent{0};           // first attempt to the end, pauses and journal write included
  // The last attempt's verdict was WMSVerdict::RefusedForGood: trying again will not
  // change the WMS's mind.
  bool refusedForGood = false;
};

// The policy for a station whose journal is sent by a running redelivery (or not), ending
// its retries on `stop`.
[[nodiscard]] ReportPolicy reportPolicy(bool redeliveryRuns, std::function<void()> journaled = {},
                                        StopSignal* stop = nullptr);

// The longest reportToWMS can take with these options: every attempt running into the
// time-out, each followed by the pause (with ten attempts); one time-out with one.
[[nodiscard]] std::chrono::nanoseconds longestReport(const WMSClientOptions& options, int attempts = kReportAttempts);

// Up to ten ReportBarcode attempts, 3 seconds (through `clock`) after every failure; after
// the tenth failure the report is appended to `journal` (with `trigger`, the time of the
// container's trigger, or the report's start when none is given), and the outcome logged. With
// `policy.attempts` 1 a failure is logged as "reportToWMS 上报条码失败, 已转交补发: <cause>"
// and the report journaled without a pause. With `policy.stop` requested, a failed attempt
// is logged as "reportToWMS 上报条码失败, 服务正在停止, 不再重试: <cause>" (error), or the
// pause under way ends early, and "reportToWMS 服务正在停止, 放弃重试条码 <barcode> (已尝试
// <n> 次)" (warning) replaces the give-up line; the report is journaled. The journal lines:
// "reportToWMS 未送达的条码 <barcode> 已记录到 <path>" (warning) once it is on disk,
// "reportToWMS 记录未送达的条码 <barcode> 失败: <cause>" (error) otherwise. With metrics in
// the client's options, counts each report sent, each failed attempt, each report given
// up and each one journalled. Returns what happened: Delivered, Journaled (given up and
// on disk) or Held (given up, the journal could only hold it in memory).
ReportResult reportToWMS(WMSClient& client, Logger& logger, Clock& clock, UndeliveredJournal& journal,
                         std::string_view barcode, std::string_view pictureUrl, const ReportPolicy& policy = {},
                         std::optional<Clock::WallTime> trigger = std::nullopt);
// The same with the journal in the client's log.directory.
ReportResult reportToWMS(WMSClient& client, Logger& logger, Clock& clock, std::string_view barcode,
                 std::string_view pictureUrl);
