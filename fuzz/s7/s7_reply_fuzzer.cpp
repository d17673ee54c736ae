// Feeds arbitrary bytes, as if received from a PLC, through the S7 reply framing and
// every reply check. The first two bytes choose the byte count a read asked for.
#include <cstddef>
#include <cstdint>
#include <span>

#include "s7/telegrams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t asked = (size_t{data[0]} << 8) | data[1];
  std::span<const uint8_t> stream(data + 2, size - 2);
  while (!stream.empty()) {
    auto frame = s7::nextFrame(stream);
    if (!frame || frame->kind == s7::FrameKind::NeedMore) break;
    if (frame->size == 0 || frame->size > stream.size()) __builtin_trap();
    const auto telegram = stream.first(frame->size);
    if (frame->kind == s7::FrameKind::Telegram) {
      (void)s7::checkConnectConfirm(telegram);
      (void)s7::decodeSetupReply(telegram);
      if (auto read = s7::decodeReadReply(telegram, asked); read) {
        // A passing read reply carries exactly the bytes asked for, nothing beyond them.
        if (read->size() != asked || telegram.size() != s7::kReadReplyDataOffset + asked ||
            read->data() < telegram.data() || read->data() + read->size() > telegram.data() + telegram.size()) {
          __builtin_trap();
        }
      }
    }
    stream = stream.subspan(frame->size);
  }
  return 0;
}
