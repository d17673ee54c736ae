// The link to the warehouse management system: one barcode report per HTTP POST.
//
// WMSClient owns one libcurl easy handle, reused between reports so connections are
// reused; it is used by one station thread only (not thread-safe). reportToWMS makes up
// to ten attempts with a 3-second pause after each failure and never reports an error
// to its caller; a report it gives up on is appended to the undelivered-reports journal
// (undelivered_journal.h) in the log directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "core/metrics.h"
#include "log/logger.h"
#include "wms/undelivered_journal.h"

struct WMSClientOptions {
  // Limit for one whole exchange: connect, send, headers and body.
  std::chrono::milliseconds timeout{5000};
  // Most answer bytes kept (after gzip decoding); reading stops there and the bytes
  // read so far are judged, so a runaway answer cannot exhaust memory.
  size_t maxAnswerBytes = 4 * 1024 * 1024;
  // Counts the WMS link's connects, exchanges and up state, and reportToWMS's reports
  // (core/metrics.h); null: not counted. Must outlive the client.
  Metrics* metrics = nullptr;
};

// One report exchange as a caller that decides about trying again sees it.
struct WMSExchange {
  Status status;        // nothing when delivered, else one of ReportBarcode's errors
  long httpStatus = 0;  // status code of the final answer; 0 when none came
  std::string request;  // the encoded body
  std::string answer;   // the final answer's body
};

// Whether the WMS answered and refused the report so that trying again would not
// change its mind: a 4xx answer other than 408 and 429 (which ask to come back later),
// or status 200 with success false or missing. Unanswered attempts, 5xx, other codes and
// unreadable answers may succeed later.
[[nodiscard]] bool refusedForGood(const WMSExchange& exchange);

class WMSClient {
 public:
  // Stores the references and prepares the HTTP client; does not touch the network.
  WMSClient(const Config& config, Logger& logger, WMSClientOptions options = {});
  ~WMSClient();
  WMSClient(const WMSClient&) = delete;
  WMSClient& operator=(const WMSClient&) = delete;

  // Sends one report to wms.api_url and judges the answer. Logs the attempt and a
  // success; a failure is only returned, as one of "序列化请求数据失败: …",
  // "创建HTTP请求失败: …", "HTTP请求失败: …" (Config for an unusable URL, LinkBroken or
  // TimedOut when the exchange failed), "WMS API返回错误: <status>, 响应: <body>" and
  // "WMS API返回业务错误: success=false, 响应: <body>" (Refused), "解析WMS响应失败: …"
  // (Malformed).
  [[nodiscard]] Status ReportBarcode(std::string_view barcode, std::string_view pictureUrl);

  // The same exchange and judging as ReportBarcode with the given location code, logging
  // nothing: for the redelivery of a journaled report.
  [[nodiscard]] WMSExchange Send(std::string_view barcode, std::string_view locCode, std::string_view pictureUrl);

  [[nodiscard]] const Config& config() const { return config_; }
  [[nodiscard]] const WMSClientOptions& options() const { return options_; }

 private:
  struct Transport;

  const Config& config_;
  Logger& logger_;
  WMSClientOptions options_;
  std::unique_ptr<Transport> transport_;
};

// Whether reports can be sent to `url` at all, checked without any network access:
// "HTTP请求失败: unsupported protocol scheme \"…\"" for a missing scheme or one other than
// http/https, "HTTP请求失败: no host in request URL", "创建HTTP请求失败: parse …" for a URL
// that does not parse (all Config).
[[nodiscard]] Status checkReportUrl(const std::string& url);

[[nodiscard]] std::unique_ptr<WMSClient> NewWMSClient(const Config& config, Logger& logger,
                                                      WMSClientOptions options = {});

// reportToWMS's attempts per report and its pause after each failed one.
inline constexpr int kReportAttempts = 10;
inline constexpr std::chrono::seconds kReportRetryPause{3};

// The longest reportToWMS can take with these options: every attempt running into the
// time-out, each followed by the pause.
[[nodiscard]] std::chrono::nanoseconds longestReport(const WMSClientOptions& options);

// Up to ten ReportBarcode attempts, 3 seconds (through `clock`) after every failure; after
// the tenth failure the report is appended to `journal`, and the outcome logged:
// "reportToWMS 未送达的条码 <barcode> 已记录到 <path>" (warning) once it is on disk,
// "reportToWMS 记录未送达的条码 <barcode> 失败: <cause>" (error) otherwise. With metrics in
// the client's options, counts each report sent, each failed attempt, each report given
// up and each one journalled.
void reportToWMS(WMSClient& client, Logger& logger, Clock& clock, UndeliveredJournal& journal, std::string_view barcode,
                 std::string_view pictureUrl);
// The same with the journal in the client's log.directory.
void reportToWMS(WMSClient& client, Logger& logger, Clock& clock, std::string_view barcode,
                 std::string_view pictureUrl);
