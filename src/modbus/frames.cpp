#include "modbus/frames.h"

namespace modbus {
namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

size_t expectedByteCount(uint8_t functionCode, uint16_t quantity) {
  const bool bits = functionCode == kReadCoils || functionCode == kReadDiscreteInputs;
  return bits ? (size_t{quantity} + 7) / 8 : size_t{quantity} * 2;
}

Status checkQuantity(uint8_t functionCode, int64_t quantity) {
  // Quantity limits of the read functions: 2000 bits or 125 registers fit one reply.
  const bool bits = functionCode == kReadCoils || functionCode == kReadDiscreteInputs;
  const int64_t high = bits ? 2000 : 125;
  if (quantity < 1 || quantity > high) {
    return failf(ErrorKind::Config, "modbus: quantity '{}' must be between '{}' and '{}',", quantity, 1, high);
  }
  return {};
}

std::array<uint8_t, kReadRequestSize> encodeReadRequest(const ReadRequest& request) {
  std::array<uint8_t, kReadRequestSize> out{};
  putBe16(&out[0], request.transactionId);
  putBe16(&out[2], kProtocolId);
  putBe16(&out[4], 6);  // unit id, function code, address (2), quantity (2)
  out[6] = request.unitId;
  out[7] = request.functionCode;
  putBe16(&out[8], request.address);
  putBe16(&out[10], request.quantity);
  return out;
}

Header decodeHeader(std::span<const uint8_t, kHeaderSize> bytes) {
  return Header{be16(&bytes[0]), be16(&bytes[2]), be16(&bytes[4]), bytes[6]};
}

Status checkHeaderLength(uint16_t length) {
  if (length == 0) {
    return failf(ErrorKind::Malformed, "modbus: length in response header '{}' must not be zero", length);
  }
  if (length > kMaxReplyLength) {
    return failf(ErrorKind::Malformed, "modbus: length in response header '{}' must not greater than '{}'", length,
                 kMaxReplyLength);
  }
  return {};
}

namespace {

// The checks every reply shares, in order: transaction id, protocol id, unit id, a
// function code present and the length field agreeing with the PDU, and the function
// code of the request (else an exception reply, Refused). The data after the function
// code may be empty.
Status checkEnvelope(uint16_t transactionId, uint8_t unitId, uint8_t functionCode, const Header& header,
                     std::span<const uint8_t> pdu) {
  if (header.transactionId != transactionId) {
    return failf(ErrorKind::Malformed, "modbus: response transaction id '{}' does not match request '{}'",
                 header.transactionId, transactionId);
  }
  if (header.protocolId != kProtocolId) {
    return failf(ErrorKind::Malformed, "modbus: response protocol id '{}' does not match request '{}'",
                 header.protocolId, kProtocolId);
  }
  if (header.unitId != unitId) {
    return failf(ErrorKind::Malformed, "modbus: response unit id '{}' does not match request '{}'", header.unitId,
                 unitId);
  }
  if (pdu.empty() || pdu.size() + 1 != header.length) {
    return failf(ErrorKind::Malformed, "modbus: length in response '{}' does not match pdu data length '{}'",
                 header.length, pdu.size());
  }
  const uint8_t function = pdu[0];
  const auto data = pdu.subspan(1);
  if (function != functionCode) {
    // An exception reply carries its code in the first data byte; one without it has
    // nothing to name and is reported as an empty reply.
    if (data.empty()) return fail(ErrorKind::Malformed, "modbus: response data is empty");
    return failf(ErrorKind::Refused, "modbus: exception '{}' ({}), function '{}'", data[0], exceptionName(data[0]),
                 function);
  }
  return {};
}

struct FramedReply {
  Header header;
  std::span<const uint8_t> pdu;
};

// Cuts one reply from `frame` as the transport reads it from a socket.
Result<FramedReply> frameReply(std::span<const uint8_t> frame) {
  if (frame.empty()) return fail(ErrorKind::LinkBroken, "EOF");
  if (frame.size() < kHeaderSize) return fail(ErrorKind::LinkBroken, "unexpected EOF");
  const Header header = decodeHeader(frame.first<kHeaderSize>());
  if (auto ok = checkHeaderLength(header.length); !ok) return std::unexpected(ok.error());
  const size_t pduSize = header.length - 1u;
  const auto rest = frame.subspan(kHeaderSize);
  if (rest.size() < pduSize) return fail(ErrorKind::LinkBroken, "unexpected EOF");
  return FramedReply{header, rest.first(pduSize)};
}

}  // namespace

Result<std::vector<uint8_t>> checkReply(const ReadRequest& request, const Header& header,
                                        std::span<const uint8_t> pdu) {
  if (auto ok = checkEnvelope(request.transactionId, request.unitId, request.functionCode, header, pdu); !ok) {
    return std::unexpected(ok.error());
  }
  const auto data = pdu.subspan(1);
  if (data.empty()) return fail(ErrorKind::Malformed, "modbus: response data is empty");
  const size_t count = data[0];
  const auto values = data.subspan(1);
  if (values.size() != count) {
    return failf(ErrorKind::Malformed, "modbus: response data size '{}' does not match count '{}'", values.size(),
                 count);
  }
  // A well-framed reply can still answer another question: fewer (or more) values than
  // were asked for would hand a cut barcode or a stray trigger bit to the station.
  if (count != expectedByteCount(request.functionCode, request.quantity)) {
    return failf(ErrorKind::Malformed, "modbus: response byte count '{}' does not match quantity '{}' asked for", count,
                 request.quantity);
  }
  return std::vector<uint8_t>(values.begin(), values.end());
}

Result<std::vector<uint8_t>> decodeReply(const ReadRequest& request, std::span<const uint8_t> frame) {
  auto framed = frameReply(frame);
  if (!framed) return std::unexpected(framed.error());
  return checkReply(request, framed->header, framed->pdu);
}

Status checkWrite(uint8_t functionCode, size_t count) {
  if (functionCode != kWriteSingleRegister && functionCode != kWriteMultipleRegisters) {
    return failf(ErrorKind::Config, "modbus: function code '{}' is not a supported write", functionCode);
  }
  const size_t high = functionCode == kWriteSingleRegister ? 1 : kMaxWriteRegisters;
  if (count < 1 || count > high) {
    return failf(ErrorKind::Config, "modbus: write quantity '{}' must be between '{}' and '{}',", count, 1, high);
  }
  return {};
}

std::vector<uint8_t> encodeWriteRequest(const WriteRequest& request) {
  const bool single = request.functionCode == kWriteSingleRegister;
  // Function 16 adds the quantity and the byte count before the values.
  const size_t pduSize = single ? 5 : 6 + 2 * request.values.size();
  std::vector<uint8_t> out(kHeaderSize + pduSize, 0);
  putBe16(&out[0], request.transactionId);
  putBe16(&out[2], kProtocolId);
  putBe16(&out[4], static_cast<uint16_t>(pduSize + 1));  // unit id and the PDU
  out[6] = request.unitId;
  out[7] = request.functionCode;
  putBe16(&out[8], request.address);
  if (single) {
    putBe16(&out[10], request.values.empty() ? uint16_t{0} : request.values.front());
    return out;
  }
  putBe16(&out[10], static_cast<uint16_t>(request.values.size()));     // quantity of registers
  out[12] = static_cast<uint8_t>(2 * request.values.size());            // byte count
  for (size_t i = 0; i < request.values.size(); ++i) putBe16(&out[13 + 2 * i], request.values[i]);
  return out;
}

Status checkWriteReply(const WriteRequest& request, const Header& header, std::span<const uint8_t> pdu) {
  if (auto ok = checkEnvelope(request.transactionId, request.unitId, request.functionCode, header, pdu); !ok) {
    return ok;
  }
  // The echo: function code, address, and the value written (6) or the quantity (16).
  if (pdu.size() != kWriteReplyPduSize) {
    return failf(ErrorKind::Malformed, "modbus: write response data size '{}' does not match '{}'", pdu.size() - 1,
                 kWriteReplyPduSize - 1);
  }
  const uint16_t address = be16(&pdu[1]);
  if (address != request.address) {
    return failf(ErrorKind::Malformed, "modbus: write response address '{}' does not match request '{}'", address,
                 request.address);
  }
  const uint16_t echoed = be16(&pdu[3]);
  if (request.functionCode == kWriteSingleRegister) {
    const uint16_t value = request.values.empty() ? uint16_t{0} : request.values.front();
    if (echoed != value) {
      return failf(ErrorKind::Malformed, "modbus: write response value '{}' does not match request '{}'", echoed,
                   value);
    }
  } else if (echoed != request.values.size()) {
    return failf(ErrorKind::Malformed, "modbus: write response quantity '{}' does not match request '{}'", echoed,
                 request.values.size());
  }
  return {};
}

Status decodeWriteReply(const WriteRequest& request, std::span<const uint8_t> frame) {
  auto framed = frameReply(frame);
  if (!framed) return std::unexpected(framed.error());
  return checkWriteReply(request, framed->header, framed->pdu);
}

std::string_view exceptionName(uint8_t code) {
  switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "server device failure";
    case 5: return "acknowledge";
    case 6: return "server device busy";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target device failed to respond";
    default: return "unknown";
  }
}

}  // namespace modbus
