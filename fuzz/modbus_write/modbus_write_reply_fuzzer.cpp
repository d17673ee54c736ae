// Feeds arbitrary bytes to the Modbus write reply check. The first six bytes choose the
// request the reply is checked against (transaction id, unit id, function 6 or 16 by
// the low bit, address); for function 6 the value is 3, for 16 the values are 1..n with
// n from the next byte (1..123). The rest is the reply as it would arrive on the socket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "modbus/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  modbus::WriteRequest request{
      .transactionId = static_cast<uint16_t>(data[0] << 8 | data[1]),
      .unitId = data[2],
      .functionCode = (data[3] & 1) != 0 ? modbus::kWriteMultipleRegisters : modbus::kWriteSingleRegister,
      .address = static_cast<uint16_t>(data[4] << 8 | data[5]),
      .values = {},
  };
  const size_t count = request.functionCode == modbus::kWriteSingleRegister ? 1 : 1 + data[6] % 123;
  for (size_t i = 0; i < count; ++i) request.values.push_back(static_cast<uint16_t>(i + 3));
  const std::span<const uint8_t> frame(data + 7, size - 7);
  if (modbus::decodeWriteReply(request, frame)) {
    // A passing reply is a whole frame for this request echoing function, address and
    // the value (6) or the quantity (16); anything else is a checker fault.
    if (frame.size() < modbus::kHeaderSize + modbus::kWriteReplyPduSize) std::abort();
    const size_t length = frame[4] << 8 | frame[5];
    if (length != modbus::kWriteReplyPduSize + 1) std::abort();
    if ((frame[0] << 8 | frame[1]) != request.transactionId || frame[6] != request.unitId) std::abort();
    if (frame[7] != request.functionCode || (frame[8] << 8 | frame[9]) != request.address) std::abort();
    const size_t echoed = frame[10] << 8 | frame[11];
    const size_t expected = request.functionCode == modbus::kWriteSingleRegister ? 3 : count;
    if (echoed != expected) std::abort();
  }
  // The request encoder holds its own frame together for any values.
  const auto encoded = modbus::encodeWriteRequest(request);
  const size_t pduSize = request.functionCode == modbus::kWriteSingleRegister ? 5 : 6 + 2 * count;
  const size_t stated = size_t{encoded[4]} << 8 | encoded[5];
  if (encoded.size() != modbus::kHeaderSize + pduSize || encoded.size() > 260 || stated != encoded.size() - 6) {
    std::abort();
  }
  return 0;
}
