// Modbus TCP framing and reply checks, as pure functions over bytes.
//
// A request is the 7-byte MBAP header (transaction id, protocol id 0, length, unit id)
// followed by the PDU (function code, start address, quantity). A reply is read as the
// header, whose length field must be 1..254, then length - 1 more bytes; checkReply
// then runs the checks against the request in a fixed order and hands back the value
// bytes (the bytes after the byte count). The four read functions and the two
// register writes are used: a write request carries its values, and its reply is an
// echo that checkWriteReply holds against the request.
//
// Everything here is stateless and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace modbus {

// MBAP header: transaction id (2), protocol id (2), length (2), unit id (1).
inline constexpr size_t kHeaderSize = 7;
// Largest length field a reply may carry: unit id, function code and 252 data bytes,
// which makes the 260-byte maximum frame of Modbus over TCP.
inline constexpr uint16_t kMaxReplyLength = 254;
// The protocol identifier of Modbus.
inline constexpr uint16_t kProtocolId = 0;
// Size of an encoded read request: header and 5 PDU bytes.
inline constexpr size_t kReadRequestSize = kHeaderSize + 5;

enum FunctionCode : uint8_t {
  kReadCoils = 0x01,
  kReadDiscreteInputs = 0x02,
  kReadHoldingRegisters = 0x03,
  kReadInputRegisters = 0x04,
  kWriteSingleRegister = 0x06,
  kWriteMultipleRegisters = 0x10,
};

// Most registers one write multiple registers request carries: with the 6 PDU bytes
// before the values, 123 registers make a PDU of 252 bytes, inside the 253 Modbus allows.
inline constexpr size_t kMaxWriteRegisters = 123;
// The PDU of a write reply: function code, address and value (6) or quantity (16).
inline constexpr size_t kWriteReplyPduSize = 5;

struct ReadRequest {
  uint16_t transactionId = 0;
  uint8_t unitId = 0;
  uint8_t functionCode = 0;
  uint16_t address = 0;
  uint16_t quantity = 0;
};

// A register write: function 6 carries exactly one value, function 16 1..123.
struct WriteRequest {
  uint16_t transactionId = 0;
  uint8_t unitId = 0;
  uint8_t functionCode = kWriteSingleRegister;
  uint16_t address = 0;
  std::vector<uint16_t> values;
};

struct Header {
  uint16_t transactionId = 0;
  uint16_t protocolId = 0;
  uint16_t length = 0;
  uint8_t unitId = 0;
};

// Checks a read quantity before anything is sent: 1..2000 for coils and discrete
// inputs, 1..125 for registers. Error (Config) "modbus: quantity 'q' must be between
// 'lo' and 'hi',".
[[nodiscard]] Status checkQuantity(uint8_t functionCode, int64_t quantity);

[[nodiscard]] std::array<uint8_t, kReadRequestSize> encodeReadRequest(const ReadRequest& request);

// Checks the values of a write before anything is sent: exactly one for function 6,
// 1..123 for function 16, and one of those two functions. Errors (Config)
// "modbus: function code 'f' is not a supported write" and "modbus: write quantity
// 'n' must be between 'lo' and 'hi',".
[[nodiscard]] Status checkWrite(uint8_t functionCode, size_t count);

// Function 6: header, function, address, value (12 bytes). Function 16: header,
// function, address, quantity, byte count, the values high byte first (13 + 2n bytes).
// The request must have passed checkWrite.
[[nodiscard]] std::vector<uint8_t> encodeWriteRequest(const WriteRequest& request);

[[nodiscard]] Header decodeHeader(std::span<const uint8_t, kHeaderSize> bytes);

// The length field of a reply header must be 1..254. Errors (Malformed)
// "modbus: length in response header '0' must not be zero" and
// "modbus: length in response header 'n' must not greater than '254'".
[[nodiscard]] Status checkHeaderLength(uint16_t length);

// The byte count a reply to `quantity` items of `functionCode` must carry: one bit per
// coil or input, packed eight to a byte (ceil(quantity / 8)); two bytes per register.
[[nodiscard]] size_t expectedByteCount(uint8_t functionCode, uint16_t quantity);

// Checks a reply against its request; `pdu` holds the bytes after the unit id (function
// code and data). Returns the value bytes. The checks, in order: transaction id,
// protocol id, unit id, a function code present, function code (else exception),
// data present, byte count equal to the bytes after it, byte count equal to what the
// request's quantity needs (expectedByteCount; "modbus: response byte count 'n' does
// not match quantity 'q' asked for"). An exception reply fails as Refused, every other
// check as Malformed.
[[nodiscard]] Result<std::vector<uint8_t>> checkReply(const ReadRequest& request, const Header& header,
                                                      std::span<const uint8_t> pdu);

// Checks a write reply against its request; `pdu` as for checkReply. The checks, in
// order: transaction id, protocol id, unit id, a function code present, function code
// (else exception, Refused), exactly 4 data bytes after the function code ("modbus:
// write response data size 'n' does not match '4'"), the address echoed, and the value
// (function 6) or the quantity (function 16) echoed. Every failure but the
// exception is Malformed: the device may not have written what was asked.
[[nodiscard]] Status checkWriteReply(const WriteRequest& request, const Header& header, std::span<const uint8_t> pdu);

// Reads one whole reply from `frame` the way the transport reads it from a socket:
// header, length check, length - 1 bytes (bytes beyond them are ignored), the checks.
// A frame that ends early fails with "unexpected EOF" ("EOF" when it is empty), LinkBroken.
[[nodiscard]] Result<std::vector<uint8_t>> decodeReply(const ReadRequest& request, std::span<const uint8_t> frame);

// The same for a write reply, with checkWriteReply.
[[nodiscard]] Status decodeWriteReply(const WriteRequest& request, std::span<const uint8_t> frame);

// The name of an exception code, "unknown" for codes without one.
[[nodiscard]] std::string_view exceptionName(uint8_t code);

}  // namespace modbus
