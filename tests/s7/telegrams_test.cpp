// Encoding and reply checks of the S7 telegrams, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "s7/telegrams.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The fixed-size encoders return arrays. Copying them into a vector lets a test compare them with
// an expected byte list, so a wrong length shows up as a failed expectation that prints both
// sides.
template <size_t N>
Bytes toVector(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// A telegram of `size` bytes whose TPKT header states that size, the rest zero.
Bytes telegramOfSize(size_t size) {
  // `size` must be at least 4, since the header bytes are written without a check. Callers that
  // want a shorter buffer build 4 bytes first and cut them down afterwards, as `header` does in
  // the framing test.
  Bytes t(size, 0);
  t[0] = 0x03;
  // The length is big-endian and counts the header itself: 487 bytes is 0x01E7, so byte 2 becomes
  // 0x01 and byte 3 becomes 0xE7.
  t[2] = static_cast<uint8_t>(size >> 8);
  t[3] = static_cast<uint8_t>(size & 0xFF);
  return t;
}

// A read reply as a PLC sends it: COTP data, S7 ack-data header with the read request's
// PDU reference and lengths that add up, function read, one item with return code `code`
// and, for 0xFF, transport size BYTE/WORD/DWORD with the data's length in bits.
Bytes readReply(uint8_t code, const Bytes& data) {
  // The 25 bytes before the data are TPKT (4), COTP (3), the S7 ack-data header (12), function and
  // item count (2), and the item's return code, transport size and length (4). Bytes not set below
  // stay zero, among them the error class and code at 17 and 18.
  Bytes t = telegramOfSize(25 + data.size());
  t[4] = 0x02;
  t[5] = 0xF0;
  t[6] = 0x80;
  t[7] = 0x32;
  t[8] = 0x03;
  t[11] = 0x05;  // PDU reference 0x0500
  t[14] = 2;     // parameter length
  // The data length includes the item's own 4-byte header, so 4 data bytes give 8. The reply then
  // adds up as 19 + 2 + 8 = 29 bytes, the sum that the length cases bend.
  t[15] = static_cast<uint8_t>((4 + data.size()) >> 8);
  t[16] = static_cast<uint8_t>((4 + data.size()) & 0xFF);
  t[19] = 0x04;  // read variable
  t[20] = 1;     // one item
  t[21] = code;
  // With another return code the transport size and length stay zero, as in a refused item. Data
  // passed in is still appended, which lets a case pair a bad code with a full payload.
  if (code == 0xFF) {
    t[22] = 0x04;
    // Transport size 0x04 states its length in bits: 4 data bytes are written as 32. A case that
    // switches byte 22 to 0x09 has to restate the length in bytes.
    t[23] = static_cast<uint8_t>((data.size() * 8) >> 8);
    t[24] = static_cast<uint8_t>((data.size() * 8) & 0xFF);
  }
  std::copy(data.begin(), data.end(), t.begin() + 25);
  return t;
}

// A write reply as a PLC sends it: COTP data, S7 ack-data header with the write
// request's PDU reference, parameter length 2 and data length 1, function write, one
// item with return code `code`.
Bytes writeReply(uint8_t code) {
  // A write is answered with a bare return code and no item header, so the telegram is 19 header
  // bytes + 2 parameter bytes + 1 data byte = 22.
  Bytes t = telegramOfSize(22);
  t[4] = 0x02;
  t[5] = 0xF0;
  t[6] = 0x80;
  t[7] = 0x32;
  t[8] = 0x03;
  // The reference differs from the read's 0x0500, so a late answer to a read cannot pass for the
  // answer to a write.
  t[11] = 0x06;  // PDU reference 0x0600
  t[14] = 2;     // parameter length
  t[16] = 1;     // data length
  t[19] = 0x05;  // write variable
  t[20] = 1;     // one item
  t[21] = code;
  return t;
}

TEST(S7Telegrams, ConnectRequestCarriesRemoteTsapFromRackAndSlot) {
  struct Case {
    int64_t rack, slot;
    uint16_t tsap;
  };
  // The expected value is 0x0100 + rack * 32 + slot. Rack 1, slot 3 gives 0x0100 + 0x20 + 3 =
  // 0x0123. Rack -1 pulls it below 0x0100, to 0x00E0, and rack 2047 overflows, showing that
  // out-of-range input is cut to 16 bits and not rejected.
  const std::vector<Case> cases = {
      {0, 1, 0x0101},  {0, 2, 0x0102}, {1, 3, 0x0123}, {7, 31, 0x01FF}, {2047, 31, 0x00FF},  // 0x100FF kept to 16 bits
      {-1, 0, 0x00E0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s7::remoteTsap(c.rack, c.slot), c.tsap) << c.rack << "/" << c.slot;
  }
  // The TSAP argument fills the last two bytes, high byte first. Byte 4 (0x11) counts the COTP
  // bytes after itself: 22 - 5 = 17.
  const Bytes expected = {0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00,
                          0xC0, 0x01, 0x0A, 0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x01, 0x02};
  EXPECT_EQ(toVector(s7::encodeConnectRequest(0x0102)), expected);
}

TEST(S7Telegrams, SetupRequestAsksForPdu480) {
  // The last two bytes, 0x01E0, are the 480 asked for. Bytes 11 and 12 carry PDU reference 0x0400,
  // the value the read checks use as a reference that belongs to a different request.
  const Bytes expected = {0x03, 0x00, 0x00, 0x19, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00, 0x04, 0x00,
                          0x00, 0x08, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0xE0};
  EXPECT_EQ(toVector(s7::encodeSetupRequest()), expected);
}

TEST(S7Telegrams, ReadRequestAddressesDataBlockBits) {
  struct Case {
    int64_t db, start;
    uint16_t count;
    Bytes tail;  // bytes 23-30: count, db, area, bit address
  };
  // The address is in bits, start * 8 kept to 24 bits: byte 10 becomes 80 (0x50), and 0x1FFFFF
  // becomes 0xFFFFF8, the highest start that does not wrap. The block number keeps its low 16
  // bits, so 0x12345 is sent as 0x2345.
  const std::vector<Case> cases = {
      {1, 0, 2, {0x00, 0x02, 0x00, 0x01, 0x84, 0x00, 0x00, 0x00}},
      {100, 10, 20, {0x00, 0x14, 0x00, 0x64, 0x84, 0x00, 0x00, 0x50}},
      {0x12345, 0x1FFFFF, 222, {0x00, 0xDE, 0x23, 0x45, 0x84, 0xFF, 0xFF, 0xF8}},  // low 16 / 24 bits
      {1, 0x200000, 1, {0x00, 0x01, 0x00, 0x01, 0x84, 0x00, 0x00, 0x00}},          // 2^24 wraps to 0
  };
  // These 23 bytes do not depend on the arguments. The total stays at 31 (0x1F) because a read
  // request carries no data, whatever count it asks for.
  const Bytes head = {0x03, 0x00, 0x00, 0x1F, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00, 0x05,
                      0x00, 0x00, 0x0E, 0x00, 0x00, 0x04, 0x01, 0x12, 0x0A, 0x10, 0x02};
  for (const auto& c : cases) {
    Bytes expected = head;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(toVector(s7::encodeReadRequest(c.db, c.start, c.count)), expected) << c.db << " " << c.start;
  }
}

TEST(S7Telegrams, WriteRequestCarriesTheBytesAsBits) {
  // Written out field by field as a PLC expects it.
  const Bytes expected = {0x03, 0x00, 0x00, 0x24,        // TPKT, 36 bytes
                          0x02, 0xF0, 0x80,              // COTP data
                          0x32, 0x01, 0x00, 0x00,        // S7 job, redundancy id
                          0x06, 0x00,                    // PDU reference
                          0x00, 0x0E, 0x00, 0x05,        // parameter length 14, data length 5
                          0x05, 0x01,                    // write variable, one item
                          0x12, 0x0A, 0x10, 0x02,        // S7ANY item, transport size BYTE
                          0x00, 0x01, 0x00, 0x64, 0x84,  // 1 byte of DB100
                          0x00, 0x00, 0x50,              // from byte 10 (bit 80)
                          0x00, 0x04, 0x00, 0x08,        // data: return code, bits, 8 bits
                          0x15};
  EXPECT_EQ(s7::encodeWriteRequest(100, 10, Bytes{0x15}), expected);

  struct Case {
    int64_t db, start;
    Bytes data;
    Bytes fields;  // bytes 2-3 (total), 15-16 (data length), 23-30 (count, db, area, bit address), 33-34 (bits)
  };
  // The last case is the largest write a PDU of 480 takes: 35 + 452 = 487 bytes (0x01E7), which is
  // 480 plus the 7 bytes of TPKT and COTP. Its data length is 4 + 452 = 456 (0x01C8), and its bit
  // count is 452 * 8 = 3616 (0x0E20).
  const std::vector<Case> cases = {
      {1, 0, {1, 2}, {0x00, 0x25, 0x00, 0x06, 0x00, 0x02, 0x00, 0x01, 0x84, 0x00, 0x00, 0x00, 0x00, 0x10}},
      {0x12345, 0x1FFFFF, {9}, {0x00, 0x24, 0x00, 0x05, 0x00, 0x01, 0x23, 0x45, 0x84, 0xFF, 0xFF, 0xF8, 0x00, 0x08}},
      {1, 0, Bytes(452, 7), {0x01, 0xE7, 0x01, 0xC8, 0x01, 0xC4, 0x00, 0x01, 0x84, 0x00, 0x00, 0x00, 0x0E, 0x20}},
  };
  for (const auto& c : cases) {
    const Bytes t = s7::encodeWriteRequest(c.db, c.start, c.data);
    // This has to be an ASSERT: the lines below index up to byte 34 and would read past the end of
    // a shorter telegram.
    ASSERT_EQ(t.size(), 35 + c.data.size());
    Bytes fields = {t[2], t[3], t[15], t[16]};
    fields.insert(fields.end(), t.begin() + 23, t.begin() + 31);
    fields.insert(fields.end(), {t[33], t[34]});
    EXPECT_EQ(fields, c.fields) << c.db << " " << c.data.size();
    EXPECT_EQ(Bytes(t.begin() + 35, t.end()), c.data);
  }
}

// Each case bends a good write reply; the first check it fails names it.
TEST(S7Telegrams, WriteReplyChecks) {
  const Bytes good = writeReply(0xFF);
  // Each call starts from a fresh copy of `good`, so cases do not affect one another. Positions
  // are not range-checked and must lie inside the 22 bytes. The size never changes, so the longer
  // replies are built by hand below.
  auto bent = [&](std::initializer_list<std::pair<size_t, uint8_t>> changes) {
    Bytes t = good;
    for (const auto& [at, value] : changes) t[at] = value;
    return t;
  };
  // A reply that reports an error may end after the 19-byte header, with both lengths zero. It
  // must come out as the PLC's refusal and not as a short buffer, which is what 18 bytes give.
  Bytes headerOnly = telegramOfSize(19);
  std::copy(good.begin() + 4, good.begin() + 17, headerOnly.begin() + 4);
  headerOnly[14] = 0;
  headerOnly[16] = 0;
  headerOnly[17] = 0x81;
  headerOnly[18] = 0x04;
  // The TPKT length is raised along with the extra byte, so the frame itself is consistent and the
  // mismatch lies in the S7 lengths: 19 + 2 + 1 = 22, not 23.
  Bytes longer = good;
  longer.push_back(0);
  longer[3] = 23;
  // Here the lengths do add up, 19 + 2 + 2 = 23. The reply is still turned down because a write's
  // answer has exactly one data byte, so comparing the sum alone would not be enough.
  Bytes longerStated = bent({{16, 2}});
  longerStated.push_back(0);
  longerStated[3] = 23;
  struct Case {
    std::string name;
    Bytes reply;
    std::string error;  // empty: accepted
    // Malformed stands for a reply that cannot be taken as the answer to this request. Cases where
    // a well-formed answer reports an error of its own override it with Refused.
    ErrorKind kind = ErrorKind::Malformed;
  };
  const std::vector<Case> cases = {
      {"good", good, ""},
      {"nothing", {}, "ISO : Invalid Buffer passed to Send/Receive'0'"},
      {"short", Bytes(good.begin(), good.begin() + 18), "ISO : Invalid Buffer passed to Send/Receive'18'"},
      {"not COTP data", bent({{5, 0xE0}}),
       "s7: write reply is not an S7 ack-data telegram (cotp '224', protocol id '50', type '3')"},
      {"not S7", bent({{7, 0x72}}),
       "s7: write reply is not an S7 ack-data telegram (cotp '240', protocol id '114', type '3')"},
      {"a job, not its answer", bent({{8, 0x01}}),
       "s7: write reply is not an S7 ack-data telegram (cotp '240', protocol id '50', type '1')"},
      {"the read's reference", bent({{11, 0x05}}), "s7: write reply pdu reference '1280' does not match request '1536'"},
      {"error class", bent({{17, 0x85}}), "s7: write reply error class '133' code '0'", ErrorKind::Refused},
      {"error, header only", headerOnly, "s7: write reply error class '129' code '4'", ErrorKind::Refused},
      {"parameter length", bent({{14, 3}}),
       "s7: write reply parameter length '3' and data length '1' do not match telegram length '22'"},
      {"data length", bent({{16, 0}}),
       "s7: write reply parameter length '2' and data length '0' do not match telegram length '22'"},
      {"a byte more", longer,
       "s7: write reply parameter length '2' and data length '1' do not match telegram length '23'"},
      {"a byte more, stated", longerStated,
       "s7: write reply parameter length '2' and data length '2' do not match telegram length '23'"},
      {"a read's function", bent({{19, 0x04}}), "s7: write reply function '4' does not match request '5'"},
      {"two items", bent({{20, 2}}), "s7: write reply item count '2' does not match request '1'"},
      {"out of range", writeReply(0x05), "CPU : Address out of range", ErrorKind::Refused},
      {"data size", writeReply(0x07), "CPU : Data size mismatch", ErrorKind::Refused},
      {"no block", writeReply(0x0A), "CPU : Item not available", ErrorKind::Refused},
      {"unknown code", writeReply(0x00), "CLI : function refused by CPU (Unknown error)", ErrorKind::Refused},
  };
  for (const auto& c : cases) {
    // A failed ASSERT below ends the whole test, so later cases do not run. The message after `<<`
    // is evaluated only on failure, so `error()` is not asked of an accepted reply.
    const auto ok = s7::checkWriteReply(c.reply);
    if (c.error.empty()) {
      EXPECT_TRUE(ok.has_value()) << c.name << ": " << ok.error().message;
    } else {
      ASSERT_FALSE(ok.has_value()) << c.name;
      EXPECT_EQ(ok.error().message, c.error) << c.name;
      EXPECT_EQ(ok.error().kind, c.kind) << c.name;
    }
  }
}

TEST(S7Telegrams, ConnectConfirmChecks) {
  // Apart from the TPKT header, the type byte 0xD0 is all that is filled in, so the accepted reply
  // shows that the check rests on size and type.
  Bytes confirm = telegramOfSize(22);
  confirm[5] = 0xD0;
  EXPECT_TRUE(s7::checkConnectConfirm(confirm).has_value());

  struct Case {
    Bytes reply;
    std::string error;
  };
  Bytes wrongType = confirm;
  wrongType[5] = 0xE0;
  Bytes longer = confirm;
  longer.push_back(0);
  // The size must be exactly 22: 21, 23 and 16 bytes all fail. The 16-byte telegram also lacks the
  // 0xD0 type yet gets the size error, so the size is checked before the type.
  const std::vector<Case> cases = {
      {wrongType, "errIsoConnect"},
      {Bytes(confirm.begin(), confirm.end() - 1), "ISO : Invalid PDU received"},
      {longer, "ISO : Invalid PDU received"},
      {telegramOfSize(16), "ISO : Invalid PDU received"},
  };
  for (const auto& c : cases) {
    auto ok = s7::checkConnectConfirm(c.reply);
    ASSERT_FALSE(ok.has_value()) << c.reply.size();
    EXPECT_EQ(ok.error().message, c.error);
  }
}

TEST(S7Telegrams, SetupReplyGivesNegotiatedPdu) {
  // The negotiated size sits in the last two bytes, high byte first: 480 is 0x01E0. A nonzero
  // error class or code rejects the reply even when that size is usable.
  auto reply = [](uint16_t pdu, uint8_t errClass = 0, uint8_t errCode = 0) {
    Bytes t = telegramOfSize(27);
    t[17] = errClass;
    t[18] = errCode;
    t[25] = static_cast<uint8_t>(pdu >> 8);
    t[26] = static_cast<uint8_t>(pdu & 0xFF);
    return t;
  };
  struct Case {
    Bytes reply;
    int pdu;  // -1: rejected
  };
  Bytes longer = reply(480);
  longer.push_back(0);
  // The PLC may settle on less or more than the 480 requested, so 240 and 960 both pass. The lower
  // bound lies between 18 and 19, and a reply must be exactly 27 bytes: 26 and 28 are rejected.
  const std::vector<Case> cases = {
      {reply(480), 480}, {reply(240), 240},         {reply(960), 960},      {reply(19), 19}, {reply(18), -1},
      {reply(0), -1},    {reply(480, 0x85, 0), -1}, {reply(480, 0, 1), -1}, {longer, -1},    {Bytes(26, 0), -1},
  };
  for (const auto& c : cases) {
    auto pdu = s7::decodeSetupReply(c.reply);
    if (c.pdu < 0) {
      ASSERT_FALSE(pdu.has_value()) << c.reply.size();
      EXPECT_EQ(pdu.error().message, "CLI : Error in PDU negotiation");
    } else {
      ASSERT_TRUE(pdu.has_value()) << pdu.error().message;
      EXPECT_EQ(*pdu, c.pdu);
    }
  }
}

TEST(S7Telegrams, ReadReplyChecks) {
  const auto reply = readReply;
  struct Case {
    Bytes reply;
    size_t count;
    std::string error;  // empty: accepted
    Bytes data;
  };
  // The return code is judged before the amount of data. A refused item of 25 bytes reports its
  // CPU error although 2 data bytes were asked for, while code 0xFF with one byte of two is a
  // short buffer (26 bytes, 27 needed). Code 0x01 is refused even with both bytes present.
  const std::vector<Case> cases = {
      {reply(0xFF, {7, 8}), 2, "", {7, 8}},
      // Longer than asked: the reply answers another request.
      {reply(0xFF, {7, 8, 9}), 2, "s7: read reply item length '24' bits does not match '16' asked for", {}},
      {reply(0xFF, {}), 0, "", {}},
      {Bytes(24, 0xFF), 0, "ISO : Invalid Buffer passed to Send/Receive'24'", {}},
      {Bytes(), 2, "ISO : Invalid Buffer passed to Send/Receive'0'", {}},
      {reply(0xFF, {7}), 2, "ISO : Invalid Buffer passed to Send/Receive'26'", {}},
      {reply(0x05, {}), 2, "CPU : Address out of range", {}},
      {reply(0x06, {}), 2, "CPU : Invalid Transport size", {}},
      {reply(0x07, {}), 2, "CPU : Data size mismatch", {}},
      {reply(0x0A, {}), 2, "CPU : Item not available", {}},
      {reply(0x00, {}), 2, "CLI : function refused by CPU (Unknown error)", {}},
      {reply(0x01, {1, 2}), 2, "CLI : function refused by CPU (Unknown error)", {}},
      {reply(0x03, {}), 2, "CLI : function refused by CPU (Unknown error)", {}},
  };
  for (const auto& c : cases) {
    auto data = s7::decodeReadReply(c.reply, c.count);
    if (c.error.empty()) {
      ASSERT_TRUE(data.has_value()) << data.error().message;
      EXPECT_EQ(Bytes(data->begin(), data->end()), c.data);
    } else {
      ASSERT_FALSE(data.has_value()) << c.reply.size();
      EXPECT_EQ(data.error().message, c.error);
    }
  }
}

// A reply to "4 bytes" that is well framed but does not answer that request: each case
// bends one field of a good reply, and the first check it fails names it.
TEST(S7Telegrams, ReadReplyMustAnswerTheRequest) {
  const Bytes good = readReply(0xFF, {'A', 'B', 'C', 'D'});
  // The unbent reply has to pass first; otherwise a rejection below would say nothing about the
  // field that was bent.
  ASSERT_TRUE(s7::decodeReadReply(good, 4).has_value());
  auto bent = [&](std::initializer_list<std::pair<size_t, uint8_t>> changes) {
    Bytes t = good;
    for (const auto& [at, value] : changes) t[at] = value;
    return t;
  };
  // The telegram and data lengths both cover 5 bytes, so the framing checks pass. Restating the
  // item as 32 bits leaves the surplus byte as the one thing wrong.
  Bytes extraByte = readReply(0xFF, {'A', 'B', 'C', 'D', 'E'});
  extraByte[24] = 32;  // the item still says 4 bytes
  struct Case {
    std::string name;
    Bytes reply;
    size_t count;
    std::string error;  // empty: accepted
    ErrorKind kind = ErrorKind::Malformed;
  };
  // Transport size 0x09 counts bytes and 0x04 counts bits, so the same 32 is right for 4 bytes
  // under 0x04 and wrong under 0x09. The item length must match exactly: 31 bits is not rounded up
  // to 4 bytes. Setting byte 15 to 1 turns the data length 8 into 0x0108 = 264.
  const std::vector<Case> cases = {
      {"octet string of 4 bytes", bent({{22, 0x09}, {24, 4}}), 4, ""},
      {"cotp type", bent({{5, 0xE0}}), 4,
       "s7: read reply is not an S7 ack-data telegram (cotp '224', protocol id '50', type '3')"},
      {"cotp length", bent({{4, 0x03}}), 4,
       "s7: read reply is not an S7 ack-data telegram (cotp '240', protocol id '50', type '3')"},
      {"protocol id", bent({{7, 0x31}}), 4,
       "s7: read reply is not an S7 ack-data telegram (cotp '240', protocol id '49', type '3')"},
      {"a job, not its answer", bent({{8, 0x01}}), 4,
       "s7: read reply is not an S7 ack-data telegram (cotp '240', protocol id '50', type '1')"},
      {"pdu reference of the set-up", bent({{11, 0x04}}), 4,
       "s7: read reply pdu reference '1024' does not match request '1280'"},
      {"error class and code", bent({{17, 0x85}, {18, 0x04}}), 4, "s7: read reply error class '133' code '4'",
       ErrorKind::Refused},
      {"parameter length", bent({{14, 3}}), 4,
       "s7: read reply parameter length '3' and data length '8' do not match telegram length '29'"},
      {"data length below the telegram", bent({{16, 7}}), 4,
       "s7: read reply parameter length '2' and data length '7' do not match telegram length '29'"},
      {"data length beyond the telegram", bent({{15, 1}}), 4,
       "s7: read reply parameter length '2' and data length '264' do not match telegram length '29'"},
      {"function write", bent({{19, 0x05}}), 4, "s7: read reply function '5' does not match request '4'"},
      {"two items", bent({{20, 2}}), 4, "s7: read reply item count '2' does not match request '1'"},
      {"no item", bent({{20, 0}}), 4, "s7: read reply item count '0' does not match request '1'"},
      {"transport size bit", bent({{22, 0x03}}), 4, "s7: read reply transport size '3' is not byte data"},
      {"transport size null", bent({{22, 0x00}}), 4, "s7: read reply transport size '0' is not byte data"},
      {"item length of 2 bytes", bent({{24, 16}}), 4,
       "s7: read reply item length '16' bits does not match '32' asked for"},
      {"item length not whole bytes", bent({{24, 31}}), 4,
       "s7: read reply item length '31' bits does not match '32' asked for"},
      {"octet string of 32 bytes", bent({{22, 0x09}}), 4,
       "s7: read reply item length '32' bytes does not match '4' asked for"},
      {"one byte more than the item", extraByte, 4, "s7: read reply data size '5' does not match '4' bytes asked for"},
      // A barcode of 20 bytes answered with its first two, lengths all saying 2.
      {"two bytes for twenty", readReply(0xFF, {'A', 'B'}), 20, "ISO : Invalid Buffer passed to Send/Receive'27'"},
  };
  for (const auto& c : cases) {
    auto data = s7::decodeReadReply(c.reply, c.count);
    if (c.error.empty()) {
      ASSERT_TRUE(data.has_value()) << c.name << ": " << data.error().message;
      EXPECT_EQ(Bytes(data->begin(), data->end()), (Bytes{'A', 'B', 'C', 'D'})) << c.name;
    } else {
      ASSERT_FALSE(data.has_value()) << c.name;
      EXPECT_EQ(data.error().message, c.error) << c.name;
      // The kind is compared as well as the text, since it separates a PLC that said no from a
      // reply that cannot be used.
      EXPECT_EQ(data.error().kind, c.kind) << c.name;
    }
  }
}

TEST(S7Telegrams, FramingSkipsKeepAlivesAndBoundsLengths) {
  struct Case {
    Bytes buffered;
    s7::FrameKind kind;
    size_t size;
    bool invalid;
  };
  // Builds a buffer holding `have` bytes whose header announces `length`, so the two can disagree
  // as they do when a stream is cut mid-telegram or already holds the next one. At least 4 bytes
  // are made first so that the header writes stay in range.
  auto header = [](size_t length, size_t have) {
    Bytes t = telegramOfSize(std::max<size_t>(have, 4));
    t[2] = static_cast<uint8_t>(length >> 8);
    t[3] = static_cast<uint8_t>(length & 0xFF);
    t.resize(have);
    return t;
  };
  using K = s7::FrameKind;
  // With fewer than 4 bytes buffered the size asked for is 4, enough to read the header; after
  // that it is the announced length. Bytes of a following frame are not counted: 40 buffered bytes
  // with length 27 give 27. Accepted lengths are 7 for a keep-alive and 16 to 487 for a telegram,
  // 487 being PDU 480 plus 7. A bad length fails on the header alone, without waiting for the
  // rest.
  const std::vector<Case> cases = {
      {{}, K::NeedMore, 4, false},
      {{0x03, 0x00, 0x00}, K::NeedMore, 4, false},
      {header(7, 4), K::NeedMore, 7, false},
      {header(7, 7), K::KeepAlive, 7, false},
      {header(7, 30), K::KeepAlive, 7, false},
      {header(16, 10), K::NeedMore, 16, false},
      {header(16, 16), K::Telegram, 16, false},
      {header(27, 40), K::Telegram, 27, false},
      {header(487, 487), K::Telegram, 487, false},
      {header(0, 4), K::NeedMore, 0, true},
      {header(6, 4), K::NeedMore, 0, true},
      {header(8, 4), K::NeedMore, 0, true},
      {header(15, 15), K::NeedMore, 0, true},
      {header(488, 4), K::NeedMore, 0, true},
      {header(65535, 4), K::NeedMore, 0, true},
  };
  for (const auto& c : cases) {
    auto frame = s7::nextFrame(c.buffered);
    // For invalid cases the kind and size in the table are fillers and are not compared.
    if (c.invalid) {
      ASSERT_FALSE(frame.has_value()) << c.buffered.size();
      EXPECT_EQ(frame.error().message, "s7: invalid pdu");
    } else {
      ASSERT_TRUE(frame.has_value()) << frame.error().message;
      EXPECT_EQ(frame->kind, c.kind) << c.buffered.size();
      EXPECT_EQ(frame->size, c.size) << c.buffered.size();
    }
  }
}

}  // namespace
