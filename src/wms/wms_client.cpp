#include "wms/wms_client.h"

#include "wms/wms_message.h"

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
  lastRefusedForGood_ = refusedForGood(exchange);
  if (!exchange.status) return exchange.status;
  logger_.infof("WMSClient.ReportBarcode 成功上报条码到WMS 条码={} 请求={}, 响应={}", barcode, exchange.request,
                exchange.answer);
  return {};
}

WMSExchange WMSClient::send(std::string_view barcode, std::string_view locCode, std::string_view pictureUrl) {
  WMSExchange exchange;
  // Encoding a record of three texts cannot fail: every byte has an escape.
  exchange.request = encodeWMSRequest(barcode, locCode, pictureUrl);
  Result<HttpAnswer> answer = transport_.post(config_.WMS.APIURL, exchange.request, options_.timeout);
  if (link_ != nullptr) link_->requestDuration.observe(transport_.lastExchangeTime());
  if (!answer) {
    exchange.status = std::unexpected(answer.error());
  } else {
    exchange.httpStatus = answer->status;
    exchange.status = judgeWMSAnswer(answer->status, answer->statusText, answer->body);
    exchange.answer = std::move(answer->body);
  }
  if (link_ != nullptr) link_->up.set(wmsWorking(exchange) ? 1 : 0);
  return exchange;
}

bool wmsWorking(const WMSExchange& exchange) { return exchange.status || refusedForGood(exchange); }

bool refusedForGood(const WMSExchange& exchange) {
  if (exchange.status) return false;
  switch (exchange.httpStatus) {
    case 400:
    case 409:
    case 413:
    case 422: return true;
    case 200: return exchange.status.error().is(ErrorKind::Refused);
    default: return false;
  }
}

bool configurationFault(const WMSExchange& exchange) {
  if (exchange.status) return false;
  const long code = exchange.httpStatus;
  if (code >= 300 && code <= 399) return true;
  return code == 401 || code == 403 || code == 404 || code == 405 || code == 407 || code == 410;
}

std::unique_ptr<WMSClient> NewWMSClient(const Config& config, Logger& logger, WMSClientOptions options) {
  return std::make_unique<WMSClient>(config, logger, options);
}
