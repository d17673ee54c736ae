// Feeds arbitrary bytes, as if received from a PLC, through the S7 reply framing and the
// write reply check.
#include <cstddef>
#include <cstdint>
#include <span>

#include "s7/telegrams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> stream(data, size);
  while (!stream.empty()) {
    auto frame = s7::nextFrame(stream);
    if (!frame || frame->kind == s7::FrameKind::NeedMore) break;
    if (frame->size == 0 || frame->size > stream.size()) __builtin_trap();
    const auto telegram = stream.first(frame->size);
    if (frame->kind == s7::FrameKind::Telegram && s7::checkWriteReply(telegram)) {
      // A passing write reply is exactly header, function and count, and the item's 0xFF.
      if (telegram.size() != s7::kWriteReplySize || telegram[19] != 0x05 || telegram[20] != 1 ||
          telegram[21] != 0xFF) {
        __builtin_trap();
      }
    }
    stream = stream.subspan(frame->size);
  }
  return 0;
}
