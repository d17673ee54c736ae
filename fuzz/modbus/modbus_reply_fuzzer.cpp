// Feeds arbitrary bytes to the Modbus reply decoder. The first four bytes choose the
// request the reply is checked against (transaction id, unit id, function code); the
// rest is the reply as it would arrive on the socket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "modbus/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const modbus::ReadRequest request{
      .transactionId = static_cast<uint16_t>(data[0] << 8 | data[1]),
      .unitId = data[2],
      .functionCode = static_cast<uint8_t>(1 + data[3] % 4),
      .address = 0,
      .quantity = 1,
  };
  const std::span<const uint8_t> frame(data + 4, size - 4);
  const auto reply = modbus::decodeReply(request, frame);
  if (reply) {
    // A passing reply is a whole frame for this request whose value bytes follow the
    // byte count and are as many as the quantity needs; anything else is a decoder fault.
    if (frame.size() < modbus::kHeaderSize + 2) std::abort();
    const size_t length = frame[4] << 8 | frame[5];
    if (length > modbus::kMaxReplyLength || length + 6 > frame.size()) std::abort();
    if (frame[7] != request.functionCode || reply->size() != frame[8]) std::abort();
    if (reply->size() + 3 != length) std::abort();
    if (reply->size() != modbus::expectedByteCount(request.functionCode, request.quantity)) std::abort();
  }
  return 0;
}
