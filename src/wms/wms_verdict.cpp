/*
 * Turns the result of one HTTP exchange into a verdict and the error to hand back. The tests run
 * in a fixed order: transport error, then status, then body, so a body is parsed only under status
 * 200. The switches over WMSVerdict name each enumerator and have no default, which lets a
 * compiler warn when a new one is not handled.
 */
#include "wms/wms_verdict.h"

#include "wms/wms_message.h"

namespace {

// The verdict on an answer whose status is not 200 (the report was not taken).
WMSVerdict verdictOfStatus(long status) {
  switch (status) {
    case 400:
    case 409:
    case 413:
    case 422: return WMSVerdict::RefusedForGood;
    case 401:
    case 403:
    case 404:
    case 405:
    case 407:
    case 410: return WMSVerdict::SetupFault;
    // For example 302 gives SetupFault, while 408, 429 and 503 give ServerError, as does a success
    // status other than 200, such as 204.
    default: return status >= 300 && status <= 399 ? WMSVerdict::SetupFault : WMSVerdict::ServerError;
  }
}

}  // namespace

WMSJudgement judgeWMSExchange(const Result<HttpAnswer>& answer) {
  if (!answer) {
    const Error& error = answer.error();
    // Malformed means an answer came but could not be used; any other transport error counts as no
    // answer.
    return {error.is(ErrorKind::Malformed) ? WMSVerdict::Unreadable : WMSVerdict::NoAnswer, std::unexpected(error)};
  }
  const HttpAnswer& a = *answer;
  if (a.status != 200) {
    return {verdictOfStatus(a.status),
            failf(ErrorKind::Refused, "WMS API返回错误: {}, 响应: {}", a.statusText, a.body)};
  }
  const Result<bool> success = parseWMSAnswer(a.body);
  if (!success) return {WMSVerdict::Unreadable, std::unexpected(wrapError("解析WMS响应失败", success.error()))};
  // The test above asks whether the body could be read; this one looks at the flag, which is also
  // false when the member is missing.
  if (!*success) {
    return {WMSVerdict::RefusedForGood,
            failf(ErrorKind::Refused, "WMS API返回业务错误: success=false, 响应: {}", a.body)};
  }
  return {WMSVerdict::Delivered, {}};
}

bool wmsWorking(WMSVerdict verdict) {
  switch (verdict) {
    case WMSVerdict::Delivered:
    case WMSVerdict::RefusedForGood: return true;
    case WMSVerdict::SetupFault:
    case WMSVerdict::ServerError:
    case WMSVerdict::Unreadable:
    case WMSVerdict::NoAnswer: return false;
  }
  return false;
}

const char* verdictName(WMSVerdict verdict) {
  switch (verdict) {
    case WMSVerdict::Delivered: return "delivered";
    case WMSVerdict::RefusedForGood: return "refused for good";
    case WMSVerdict::SetupFault: return "set-up fault";
    case WMSVerdict::ServerError: return "server error";
    case WMSVerdict::Unreadable: return "unreadable";
    case WMSVerdict::NoAnswer: return "no answer";
  }
  return "?";
}
