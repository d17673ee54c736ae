// The link to the warehouse management system: one barcode report per HTTP POST.
//
// WMSClient encodes a report, sends it through its HttpPost transport (http_post.h),
// kept between reports so connections are reused, and judges the answer; it is used by
// one station thread only (not thread-safe). Trying again, pausing and journaling a
// report that could not be delivered is reportToWMS's policy (report.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/error.h"
#include "core/metrics.h"
#include "log/logger.h"
#include "wms/http_post.h"
#include "wms/wms_verdict.h"

struct WMSClientOptions {
  // Limit for one whole exchange: connect, send, headers and body.
  std::chrono::milliseconds timeout{5000};
  // Most answer bytes taken (after gzip decoding); a longer answer fails the exchange, so a
  // runaway answer cannot exhaust memory or pass for a short one. A WMS answers with a few
  // hundred bytes.
  size_t maxAnswerBytes = 64 * 1024;
  // Counts the WMS link's connects, exchanges and up state (wmsWorking of the verdict), and reportToWMS's reports
  // (core/metrics.h); null: not counted. Must outlive the client.
  Metrics* metrics = nullptr;
};

// One report exchange as a caller that decides about trying again sees it.
struct WMSExchange {
  // What the exchange means (wms_verdict.h): callers decide on this, not on the status.
  WMSVerdict verdict = WMSVerdict::NoAnswer;
  Status status;        // nothing when delivered, else one of ReportBarcode's errors
  long httpStatus = 0;  // status code of the final answer; 0 when none came
  std::string request;  // the encoded body
  std::string answer;   // the final answer's body
};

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
  // nothing: for the redelivery of a journaled report. Sets the WMS link's up gauge by the
  // verdict (wmsWorking).
  [[nodiscard]] WMSExchange send(std::string_view barcode, std::string_view locCode, std::string_view pictureUrl);

  // The verdict on the last ReportBarcode's exchange (NoAnswer before the first).
  [[nodiscard]] WMSVerdict lastVerdict() const { return lastVerdict_; }

  [[nodiscard]] const Config& config() const { return config_; }
  [[nodiscard]] const WMSClientOptions& options() const { return options_; }

 private:
  const Config& config_;
  Logger& logger_;
  WMSClientOptions options_;
  LinkMetrics* link_;  // the WMS link's metrics, null when not counted
  HttpPost transport_;
  WMSVerdict lastVerdict_ = WMSVerdict::NoAnswer;
};

[[nodiscard]] std::unique_ptr<WMSClient> NewWMSClient(const Config& config, Logger& logger,
                                                      WMSClientOptions options = {});
