/*
 * Checks the Modbus TCP frame code byte by byte: how read and write requests are encoded, which
 * quantities and function codes are accepted, and how replies are decoded. The larger tests are
 * tables that a loop feeds to one function, with an empty error string marking a case that must
 * succeed. Error messages are compared as whole strings, so a change in wording or punctuation
 * fails a test as surely as a change in logic. Several reply frames carry more than one fault,
 * which pins the order of the decoder's checks as well as their presence.
 */
#include "modbus/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace modbus {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ModbusFrames, EncodesReadRequestBigEndian) {
  // The length field counts what follows it: unit id, function code, two address bytes and two
  // quantity bytes make 6, in a frame of 12 bytes. Transaction id and address have two different
  // bytes each, so a swapped byte order cannot pass unnoticed; 125 becomes 0x00, 0x7D.
  const auto frame = encodeReadRequest({.transactionId = 0x1234,
                                        .unitId = 0xFF,
                                        .functionCode = kReadInputRegisters,
                                        .address = 0xABCD,
                                        .quantity = 125});
  EXPECT_EQ(Bytes(frame.begin(), frame.end()),
            (Bytes{0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 0xFF, 0x04, 0xAB, 0xCD, 0x00, 0x7D}));
}

// Bit reads allow 1 to 2000 items and register reads 1 to 125, so the upper limit depends on the
// function code. Both edges of the ranges are probed, with the value just outside them.
TEST(ModbusFrames, QuantityLimits) {
  struct Case {
    uint8_t function;
    // Wider than the 16-bit field on the wire, so out-of-range numbers reach the check unchanged.
    // Cut to 16 bits, -1 would turn into 65535 and 4611686018427387904, which is 2 to the power
    // 62, into 0; the expected messages show the full values instead.
    int64_t quantity;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {kReadCoils, 1, ""},
      {kReadCoils, 2000, ""},
      {kReadCoils, 0, "modbus: quantity '0' must be between '1' and '2000',"},
      {kReadDiscreteInputs, 2001, "modbus: quantity '2001' must be between '1' and '2000',"},
      {kReadHoldingRegisters, 125, ""},
      {kReadHoldingRegisters, 126, "modbus: quantity '126' must be between '1' and '125',"},
      {kReadInputRegisters, -1, "modbus: quantity '-1' must be between '1' and '125',"},
      {kReadInputRegisters, 4611686018427387904,
       "modbus: quantity '4611686018427387904' must be between '1' and '125',"},
  };
  for (const auto& c : cases) {
    const auto ok = checkQuantity(c.function, c.quantity);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.quantity;
    } else {
      // An ASSERT ends the test here on an unexpected success, because the next line reads the
      // error, which exists only on failure.
      ASSERT_FALSE(ok) << c.quantity;
      EXPECT_EQ(ok.error().message, c.error);
    }
  }
}

TEST(ModbusFrames, ExceptionNames) {
  // Codes 7 and 9 are gaps inside the named range, and 0, 12 and 255 lie outside it. All five must
  // give "unknown", so the lookup has to cope with whatever byte a device sends.
  const std::vector<std::pair<uint8_t, std::string>> cases = {
      {1, "illegal function"},
      {2, "illegal data address"},
      {3, "illegal data value"},
      {4, "server device failure"},
      {5, "acknowledge"},
      {6, "server device busy"},
      {8, "memory parity error"},
      {10, "gateway path unavailable"},
      {11, "gateway target device failed to respond"},
      {0, "unknown"},
      {7, "unknown"},
      {9, "unknown"},
      {12, "unknown"},
      {255, "unknown"},
  };
  // The cast makes a failure print the code as a number; a uint8_t would be streamed as a
  // character.
  for (const auto& [code, name] : cases) EXPECT_EQ(exceptionName(code), name) << int(code);
}

// Replies to {transaction 1, unit 1, read holding registers, quantity 1}; each case
// names what is wrong with it, and the checks must report the first fault in order.
TEST(ModbusFrames, ReplyChecksInOrder) {
  // With quantity 1 the only acceptable byte count is 2, which keeps the good frame at 11 bytes: a
  // 7-byte header ending in the unit id, then function code, count and one register.
  const ReadRequest request{
      .transactionId = 1, .unitId = 1, .functionCode = kReadHoldingRegisters, .address = 0, .quantity = 1};
  struct Case {
    std::string name;
    Bytes frame;
    std::string error;  // empty: succeeds with `values`
    Bytes values;
  };
  // The order shown is: header present, length between 1 and 254, body present, transaction id,
  // protocol id, unit id, function code present, then the data. The length 255 frame stops after
  // its header yet reports the length, so that check comes before the body is read. A count of 3
  // over 2 data bytes breaks both framing and quantity, and the framing error wins. A function
  // code other than the request's is reported as an exception whose code is the first data byte,
  // so function 4 with byte count 2 gives exception 2.
  const std::vector<Case> cases = {
      {"good", {0, 1, 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34}, "", {0x12, 0x34}},
      {"trailing bytes stay unread", {0, 1, 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34, 9, 9}, "", {0x12, 0x34}},
      {"count zero for one register",
       {0, 1, 0, 0, 0, 3, 1, 3, 0},
       "modbus: response byte count '0' does not match quantity '1' asked for",
       {}},
      {"two registers for one",
       {0, 1, 0, 0, 0, 7, 1, 3, 4, 1, 2, 3, 4},
       "modbus: response byte count '4' does not match quantity '1' asked for",
       {}},
      {"one byte for a register",
       {0, 1, 0, 0, 0, 4, 1, 3, 1, 0x12},
       "modbus: response byte count '1' does not match quantity '1' asked for",
       {}},
      {"nothing", {}, "EOF", {}},
      {"short header", {0, 1, 0, 0, 0}, "unexpected EOF", {}},
      {"short body", {0, 1, 0, 0, 0, 5, 1, 3, 2}, "unexpected EOF", {}},
      {"length zero", {0, 1, 0, 0, 0, 0, 1}, "modbus: length in response header '0' must not be zero", {}},
      {"length 255",
       {0, 1, 0, 0, 0, 255, 1},
       "modbus: length in response header '255' must not greater than '254'",
       {}},
      {"length 65535",
       {0, 1, 0, 0, 0xFF, 0xFF, 1},
       "modbus: length in response header '65535' must not greater than '254'",
       {}},
      {"transaction id",
       {0, 2, 0, 0, 0, 5, 1, 3, 2, 0, 0},
       "modbus: response transaction id '2' does not match request '1'",
       {}},
      {"transaction id before unit and count",
       {0x01, 0x00, 0, 0, 0, 3, 9, 3, 5},
       "modbus: response transaction id '256' does not match request '1'",
       {}},
      {"protocol id",
       {0, 1, 0, 1, 0, 5, 1, 3, 2, 0, 0},
       "modbus: response protocol id '1' does not match request '0'",
       {}},
      {"protocol id before unit",
       {0, 1, 0xFF, 0xFF, 0, 5, 7, 3, 2, 0, 0},
       "modbus: response protocol id '65535' does not match request '0'",
       {}},
      {"unit id", {0, 1, 0, 0, 0, 5, 2, 3, 2, 0, 0}, "modbus: response unit id '2' does not match request '1'", {}},
      {"no function code",
       {0, 1, 0, 0, 0, 1, 1},
       "modbus: length in response '1' does not match pdu data length '0'",
       {}},
      {"exception", {0, 1, 0, 0, 0, 3, 1, 0x83, 2}, "modbus: exception '2' (illegal data address), function '131'", {}},
      {"exception with unknown code",
       {0, 1, 0, 0, 0, 3, 1, 0x83, 0x2A},
       "modbus: exception '42' (unknown), function '131'",
       {}},
      {"other function code",
       {0, 1, 0, 0, 0, 5, 1, 4, 2, 0, 0},
       "modbus: exception '2' (illegal data address), function '4'",
       {}},
      {"exception without code", {0, 1, 0, 0, 0, 2, 1, 0x83}, "modbus: response data is empty", {}},
      {"no data", {0, 1, 0, 0, 0, 2, 1, 3}, "modbus: response data is empty", {}},
      {"count above data",
       {0, 1, 0, 0, 0, 5, 1, 3, 3, 0, 0},
       "modbus: response data size '2' does not match count '3'",
       {}},
      {"count below data",
       {0, 1, 0, 0, 0, 5, 1, 3, 1, 0, 0},
       "modbus: response data size '2' does not match count '1'",
       {}},
  };
  for (const auto& c : cases) {
    // Only the bytes covered by the length field are decoded: length 5 takes the unit id and four
    // more bytes, so the two trailing nines do not disturb the result. An empty frame gives "EOF",
    // a frame cut partway "unexpected EOF".
    const auto reply = decodeReply(request, c.frame);
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
      EXPECT_EQ(*reply, c.values) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().message, c.error) << c.name;
    }
  }
}

// A well-framed reply (byte count equal to the bytes after it) must still carry exactly
// the bytes its request's quantity needs: ceil(q / 8) for bits, 2 q for registers.
TEST(ModbusFrames, ByteCountMustAnswerTheQuantityAskedFor) {
  struct Case {
    uint8_t function;
    uint16_t quantity;
    uint8_t count;  // byte count of the reply, followed by that many bytes
    bool accepted;
  };
  // Bit counts round up to whole bytes: 8 coils fit in 1 byte, 9 need 2. A surplus is refused just
  // like a shortfall, as 22 bytes for 10 registers and 2 bytes for 1 coil show.
  const std::vector<Case> cases = {
      {kReadHoldingRegisters, 10, 20, true},
      {kReadHoldingRegisters, 10, 2, false},  // a 20-byte barcode answered with its first two bytes
      {kReadHoldingRegisters, 10, 0, false},
      {kReadHoldingRegisters, 10, 22, false},
      {kReadHoldingRegisters, 10, 19, false},
      {kReadInputRegisters, 125, 250, true},
      {kReadInputRegisters, 125, 248, false},
      {kReadCoils, 1, 1, true},
      {kReadCoils, 1, 0, false},
      {kReadCoils, 1, 2, false},
      {kReadCoils, 8, 1, true},
      {kReadCoils, 9, 2, true},
      {kReadCoils, 9, 1, false},
      {kReadDiscreteInputs, 16, 2, true},
      {kReadDiscreteInputs, 2000, 250, true},
      {kReadDiscreteInputs, 2000, 249, false},
  };
  for (const auto& c : cases) {
    const ReadRequest request{
        .transactionId = 9, .unitId = 1, .functionCode = c.function, .address = 0, .quantity = c.quantity};
    // The 3 covers unit id, function code and the count byte itself. The largest count here, 250,
    // gives 253, which still fits the single low length byte, so the high one can stay 0.
    Bytes frame = {0, 9, 0, 0, 0, static_cast<uint8_t>(3 + c.count), 1, c.function, c.count};
    for (int i = 0; i < c.count; ++i) frame.push_back(static_cast<uint8_t>('A' + i % 26));
    const auto reply = decodeReply(request, frame);
    const std::string name = "function " + std::to_string(c.function) + " quantity " + std::to_string(c.quantity) +
                             " count " + std::to_string(c.count);
    if (c.accepted) {
      ASSERT_TRUE(reply) << name << ": " << reply.error().message;
      EXPECT_EQ(reply->size(), c.count) << name;
    } else {
      ASSERT_FALSE(reply) << name;
      EXPECT_EQ(reply.error().message, "modbus: response byte count '" + std::to_string(c.count) +
                                           "' does not match quantity '" + std::to_string(c.quantity) + "' asked for")
          << name;
      // A count that disagrees with the quantity is classed as a malformed reply even though its
      // framing is consistent.
      EXPECT_EQ(reply.error().kind, ErrorKind::Malformed) << name;
    }
  }
  // 2000 bits and 125 registers both come to 250 bytes, so the two read limits lead to the same
  // largest reply.
  EXPECT_EQ(expectedByteCount(kReadCoils, 2000), 250u);
  EXPECT_EQ(expectedByteCount(kReadInputRegisters, 125), 250u);
}

TEST(ModbusFrames, LargestReplyHolds250ValueBytes) {
  const ReadRequest request{
      .transactionId = 7, .unitId = 0, .functionCode = kReadHoldingRegisters, .address = 0, .quantity = 125};
  // Length 253 is unit id, function code, count byte and 250 values, one below the 254 that the
  // decoder accepts. Unit id 0 is compared like other ids and matches the request.
  Bytes frame = {0, 7, 0, 0, 0, 253, 0, 3, 250};
  for (int i = 0; i < 250; ++i) frame.push_back(static_cast<uint8_t>(i));
  const auto reply = decodeReply(request, frame);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->size(), 250u);
  // The values run from 0 to 249, so the last one shows that the tail of the data was kept and not
  // shifted.
  EXPECT_EQ(reply->back(), 249);
}

TEST(ModbusFrames, EncodesWriteRequests) {
  // A single write carries address and value directly, without quantity or byte count, so its
  // length is 6 as in a read request.
  const auto single = encodeWriteRequest(
      {.transactionId = 0x0102, .unitId = 7, .functionCode = kWriteSingleRegister, .address = 0x00AB, .values = {21}});
  EXPECT_EQ(single, (Bytes{0x01, 0x02, 0, 0, 0, 6, 7, 0x06, 0x00, 0xAB, 0x00, 0x15}));
  // A multiple write adds a quantity and a byte count before the values: 1 + 1 + 2 + 2 + 1 + 4
  // gives length 11. Two registers from 0xFFFE end exactly at 0xFFFF, the last address.
  const auto multiple = encodeWriteRequest({.transactionId = 3,
                                            .unitId = 1,
                                            .functionCode = kWriteMultipleRegisters,
                                            .address = 0xFFFE,
                                            .values = {0x1234, 0xBEEF}});
  EXPECT_EQ(multiple, (Bytes{0, 3, 0, 0, 0, 11, 1, 0x10, 0xFF, 0xFE, 0, 2, 4, 0x12, 0x34, 0xBE, 0xEF}));
  // The largest request: a PDU of 252 bytes, a frame of 259.
  const auto largest = encodeWriteRequest({.transactionId = 1,
                                           .unitId = 1,
                                           .functionCode = kWriteMultipleRegisters,
                                           .address = 0,
                                           .values = std::vector<uint16_t>(kMaxWriteRegisters, 0xFFFF)});
  EXPECT_EQ(largest.size(), 259u);
  // Offset 5 is the low length byte, the 252-byte PDU plus the unit id. Offset 12 is the byte
  // count, 123 registers of 2 bytes each.
  EXPECT_EQ(largest[5], 253);
  EXPECT_EQ(largest[12], 246);
}

TEST(ModbusFrames, WriteLimits) {
  struct Case {
    uint8_t function;
    size_t count;
    std::string error;  // empty: accepted
  };
  // Function 6 takes exactly one value, function 16 takes 1 to 123. Functions 3 and 15 are refused
  // with a count of 1, which would be in range, so the function code alone decides there.
  const std::vector<Case> cases = {
      {kWriteSingleRegister, 1, ""},
      {kWriteSingleRegister, 0, "modbus: write quantity '0' must be between '1' and '1',"},
      {kWriteSingleRegister, 2, "modbus: write quantity '2' must be between '1' and '1',"},
      {kWriteMultipleRegisters, 1, ""},
      {kWriteMultipleRegisters, 123, ""},
      {kWriteMultipleRegisters, 0, "modbus: write quantity '0' must be between '1' and '123',"},
      {kWriteMultipleRegisters, 124, "modbus: write quantity '124' must be between '1' and '123',"},
      {kReadHoldingRegisters, 1, "modbus: function code '3' is not a supported write"},
      {15, 1, "modbus: function code '15' is not a supported write"},
  };
  for (const auto& c : cases) {
    const auto ok = checkWrite(c.function, c.count);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << int(c.function) << " " << c.count;
    } else {
      ASSERT_FALSE(ok) << int(c.function) << " " << c.count;
      EXPECT_EQ(ok.error().message, c.error);
      // A refused write is a Config error, unlike the kinds given to bad replies, so callers can
      // tell a bad request from a bad answer.
      EXPECT_EQ(ok.error().kind, ErrorKind::Config);
    }
  }
}

// Replies to {transaction 1, unit 1, write register 5 = 3} (function 6) and to
// {transaction 1, unit 1, write registers 5..6 = 3, 4} (function 16); each case names
// what is wrong with its reply, and the checks report the first fault in order.
TEST(ModbusFrames, WriteReplyChecksInOrder) {
  const WriteRequest single{
      .transactionId = 1, .unitId = 1, .functionCode = kWriteSingleRegister, .address = 5, .values = {3}};
  const WriteRequest multiple{
      .transactionId = 1, .unitId = 1, .functionCode = kWriteMultipleRegisters, .address = 5, .values = {3, 4}};
  struct Case {
    std::string name;
    // Points at one of the two requests above, which must outlive the table.
    const WriteRequest* request;
    Bytes frame;
    std::string error;  // empty: accepted
    // Malformed is the default, so only cases of another kind spell it out: LinkBroken when bytes
    // run out, Refused when the device answers with an exception. Accepted cases ignore it.
    ErrorKind kind = ErrorKind::Malformed;
  };
  // After the header checks, the data must be exactly 4 bytes: the address, then the value for
  // function 6 or the quantity for function 16. The address is compared big-endian, so 0x80, 5
  // reads as 32773, and the value bytes 1, 3 read as 259. The last case answers function 16 with
  // 3, the first value written, where the quantity 2 belongs.
  const std::vector<Case> cases = {
      {"6 good", &single, {0, 1, 0, 0, 0, 6, 1, 6, 0, 5, 0, 3}, ""},
      {"16 good", &multiple, {0, 1, 0, 0, 0, 6, 1, 16, 0, 5, 0, 2}, ""},
      {"trailing bytes stay unread", &single, {0, 1, 0, 0, 0, 6, 1, 6, 0, 5, 0, 3, 9}, ""},
      {"nothing", &single, {}, "EOF", ErrorKind::LinkBroken},
      {"short header", &single, {0, 1, 0, 0, 0, 6}, "unexpected EOF", ErrorKind::LinkBroken},
      {"cut echo", &single, {0, 1, 0, 0, 0, 6, 1, 6, 0, 5, 0}, "unexpected EOF", ErrorKind::LinkBroken},
      {"length zero", &single, {0, 1, 0, 0, 0, 0, 1}, "modbus: length in response header '0' must not be zero"},
      {"transaction id",
       &single,
       {0, 2, 0, 0, 0, 6, 1, 6, 0, 5, 0, 3},
       "modbus: response transaction id '2' does not match request '1'"},
      {"protocol id",
       &multiple,
       {0, 1, 0, 1, 0, 6, 1, 16, 0, 5, 0, 2},
       "modbus: response protocol id '1' does not match request '0'"},
      {"unit id",
       &single,
       {0, 1, 0, 0, 0, 6, 9, 6, 0, 5, 0, 3},
       "modbus: response unit id '9' does not match request '1'"},
      {"no function code",
       &single,
       {0, 1, 0, 0, 0, 1, 1},
       "modbus: length in response '1' does not match pdu data length '0'"},
      {"exception",
       &single,
       {0, 1, 0, 0, 0, 3, 1, 0x86, 2},
       "modbus: exception '2' (illegal data address), function '134'",
       ErrorKind::Refused},
      {"exception to 16",
       &multiple,
       {0, 1, 0, 0, 0, 3, 1, 0x90, 4},
       "modbus: exception '4' (server device failure), function '144'",
       ErrorKind::Refused},
      {"exception without code", &single, {0, 1, 0, 0, 0, 2, 1, 0x86}, "modbus: response data is empty"},
      {"a read reply", &single, {0, 1, 0, 0, 0, 5, 1, 3, 2, 0, 3}, "modbus: exception '2' (illegal data address), function '3'",
       ErrorKind::Refused},
      {"echo too short", &single, {0, 1, 0, 0, 0, 5, 1, 6, 0, 5, 0},
       "modbus: write response data size '3' does not match '4'"},
      {"echo too long", &multiple, {0, 1, 0, 0, 0, 7, 1, 16, 0, 5, 0, 2, 0},
       "modbus: write response data size '5' does not match '4'"},
      {"function only", &single, {0, 1, 0, 0, 0, 2, 1, 6}, "modbus: write response data size '0' does not match '4'"},
      {"6 other address",
       &single,
       {0, 1, 0, 0, 0, 6, 1, 6, 0, 6, 0, 3},
       "modbus: write response address '6' does not match request '5'"},
      {"6 other value",
       &single,
       {0, 1, 0, 0, 0, 6, 1, 6, 0, 5, 1, 3},
       "modbus: write response value '259' does not match request '3'"},
      {"16 other address",
       &multiple,
       {0, 1, 0, 0, 0, 6, 1, 16, 0x80, 5, 0, 2},
       "modbus: write response address '32773' does not match request '5'"},
      {"16 other quantity",
       &multiple,
       {0, 1, 0, 0, 0, 6, 1, 16, 0, 5, 0, 1},
       "modbus: write response quantity '1' does not match request '2'"},
      {"16 echoing a value", &multiple, {0, 1, 0, 0, 0, 6, 1, 16, 0, 5, 0, 3},
       "modbus: write response quantity '3' does not match request '2'"},
  };
  for (const auto& c : cases) {
    // Success carries no data to compare, as the reply only confirms the write. Failures are
    // checked for both text and kind, since a caller may act on the kind alone.
    const auto ok = decodeWriteReply(*c.request, c.frame);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.name << ": " << ok.error().message;
    } else {
      ASSERT_FALSE(ok) << c.name;
      EXPECT_EQ(ok.error().message, c.error) << c.name;
      EXPECT_EQ(ok.error().kind, c.kind) << c.name;
    }
  }
}

}  // namespace
}  // namespace modbus
