// The one verdict on a WMS exchange: what the answer to a report means for the caller.
//
// Every decision about a report's answer is taken here and only here: whether it was
// delivered, refused for good, points at the link's set-up, is a server error, cannot be
// read, or never came. WMSClient returns the verdict with the exchange; reportToWMS, the
// redelivery and the WMS link's up gauge switch on it. Pure functions, no I/O; thread-safe.
#pragma once

#include "core/error.h"
#include "wms/http_post.h"

enum class WMSVerdict {
  // Status 200 and the body's success flag true.
  Delivered,
  // The WMS judged the report and said no, so trying again will not change its mind:
  // status 200 with success false, null or missing (a business refusal), or 400, 409, 413
  // or 422 (the report itself is wrong).
  RefusedForGood,
  // The answer points at the set-up of the link rather than at the report: 401, 403 and
  // 407 (credentials, proxy), 404, 405 and 410 (wrong URL or an endpoint being
  // redeployed), or a final 3xx (a redirect without a usable Location). Other reports
  // would meet the same answer.
  SetupFault,
  // Any other status, 5xx among them: the report may go through later.
  ServerError,
  // An answer that is not the API's JSON: a status 200 body the answer rules refuse, or
  // an answer that was too large or did not decode (a Malformed transport error).
  Unreadable,
  // No final answer: time-out, connection refused or broken, unusable URL, libcurl not
  // loadable, too many redirects.
  NoAnswer,
};

// What an exchange produced, judged.
struct WMSJudgement {
  WMSVerdict verdict = WMSVerdict::NoAnswer;
  // Nothing exactly when delivered, else the error a report returns: the transport's error as it
  // came (http_post.h), "WMS API返回错误: <statusText>, 响应: <body>" (Refused) for any
  // status but 200, "解析WMS响应失败: <cause>" (the cause's kind, Malformed) for a body
  // parseWMSAnswer refuses, "WMS API返回业务错误: success=false, 响应: <body>" (Refused).
  Status status;
};

// Judges what one report exchange produced: the transport's error, or the final answer.
[[nodiscard]] WMSJudgement judgeWMSExchange(const Result<HttpAnswer>& answer);

// Whether the verdict shows the WMS working: it took the report, or judged it and said no.
// A server error, an unreadable answer, no answer or a set-up fault count as the link
// being down, however promptly they came.
[[nodiscard]] bool wmsWorking(WMSVerdict verdict);

// The verdict's name, for test output and diagnostics: "delivered", "refused for good", …
[[nodiscard]] const char* verdictName(WMSVerdict verdict);
