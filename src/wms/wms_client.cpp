/*
 * Reports one barcode to the WMS over HTTP and turns the outcome into a verdict and a status.
 * ReportBarcode adds the configured location and the logging; send() encodes, posts once, has the
 * result judged and updates the link metrics, if there are any.
 */
#include "wms/wms_client.h"

#include "wms/wms_message.h"
#include "wms/wms_verdict.h"

WMSClient::WMSClient(const Config& config, Logger& logger, WMSClientOptions options)
    : config_(config),
      logger_(logger),
      options_(options),
      link_(options_.metrics != nullptr ? &options_.metrics->link(LinkId::Wms) : nullptr),
      transport_(options_.maxAnswerBytes, link_) {}

WMSClient::~WMSClient() = default;

Status WMSClient::ReportBarcode(std::string_view barcode, std::string_view pictureUrl) {
  const std::string& locCode = config_.WMS.LocCode;
  logger_.infof("WMSClient.ReportBarcode 上报条码到WMS API={}, 条码={}, 位置={}, 图片={}",
                maskUrlPassword(config_.WMS.APIURL), barcode, locCode, pictureUrl);
  WMSExchange exchange = send(barcode, locCode, pictureUrl);
  // Stored before the early return, so a failed report replaces the previous verdict too.
  lastVerdict_ = exchange.verdict;
  if (exchange.verdict != WMSVerdict::Delivered) return exchange.status;
  logger_.infof("WMSClient.ReportBarcode 成功上报条码到WMS 条码={} 请求={}, 响应={}", barcode, exchange.request,
                exchange.answer);
  return {};
}

WMSExchange WMSClient::send(std::string_view barcode, std::string_view locCode, std::string_view pictureUrl) {
  WMSExchange exchange;
  // Encoding a record of three texts cannot fail: every byte has an escape.
  exchange.request = encodeWMSRequest(barcode, locCode, pictureUrl);
  Result<HttpAnswer> answer = transport_.post(config_.WMS.APIURL, exchange.request, options_.timeout);
  // Observed before the result is looked at, so failed posts count in the durations as well.
  if (link_ != nullptr) link_->requestDuration.observe(transport_.lastExchangeTime());
  // Must come before the body is moved out of `answer` below, or the judgement would see an
  // emptied body.
  WMSJudgement judged = judgeWMSExchange(answer);
  exchange.verdict = judged.verdict;
  exchange.status = std::move(judged.status);
  if (answer) {
    exchange.httpStatus = answer->status;
    exchange.answer = std::move(answer->body);
  }
  // Follows wmsWorking(), not the Delivered test that decides what ReportBarcode returns.
  if (link_ != nullptr) link_->up.set(wmsWorking(exchange.verdict) ? 1 : 0);
  return exchange;
}

std::unique_ptr<WMSClient> NewWMSClient(const Config& config, Logger& logger, WMSClientOptions options) {
  return std::make_unique<WMSClient>(config, logger, options);
}
