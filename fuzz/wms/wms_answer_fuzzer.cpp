// Feeds arbitrary bytes, as if they were the body of a WMS answer, through the answer
// reader and the verdict on an exchange that answered with them. The verdicts must agree
// with each other.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wms/wms_message.h"
#include "wms/wms_verdict.h"

namespace {

WMSJudgement judged(long status, const char* statusText, std::string_view body) {
  return judgeWMSExchange(Result<HttpAnswer>(HttpAnswer{status, statusText, std::string(body)}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto parsed = parseWMSAnswer(body);
  const WMSJudgement ok = judged(200, "200 OK", body);
  if ((ok.verdict == WMSVerdict::Delivered) != static_cast<bool>(ok.status)) __builtin_trap();
  if (parsed && *parsed) {
    if (ok.verdict != WMSVerdict::Delivered) __builtin_trap();
  } else {
    if (ok.status) __builtin_trap();
    const std::string_view prefix = parsed ? "WMS API返回业务错误: " : "解析WMS响应失败: ";
    if (!ok.status.error().message.starts_with(prefix)) __builtin_trap();
    const WMSVerdict want = parsed ? WMSVerdict::RefusedForGood : WMSVerdict::Unreadable;
    if (ok.verdict != want) __builtin_trap();
  }
  // Any other status is refused whatever the body says.
  const WMSJudgement bad = judged(502, "502 Bad Gateway", body);
  if (bad.status || bad.status.error().kind != ErrorKind::Refused || bad.verdict != WMSVerdict::ServerError) {
    __builtin_trap();
  }
  return 0;
}
