// Feeds arbitrary bytes, as if they were the body of a WMS answer, through the answer
// reader and the judgement of a 200 reply. The verdicts must agree with each other.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wms/wms_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto parsed = parseWMSAnswer(body);
  const Status judged = judgeWMSAnswer(200, "200 OK", body);
  if (parsed && *parsed) {
    if (!judged) __builtin_trap();
  } else {
    if (judged) __builtin_trap();
    const std::string_view prefix = parsed ? "WMS API返回业务错误: " : "解析WMS响应失败: ";
    if (!judged.error().message.starts_with(prefix)) __builtin_trap();
  }
  // Any other status is refused whatever the body says.
  const Status refused = judgeWMSAnswer(502, "502 Bad Gateway", body);
  if (refused || refused.error().kind != ErrorKind::Refused) __builtin_trap();
  return 0;
}
