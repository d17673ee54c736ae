#include "s7/telegrams.h"

#include <algorithm>
#include <string_view>

namespace s7 {
namespace {

constexpr uint8_t kCotpConnectConfirm = 0xD0;
constexpr uint8_t kItemOk = 0xFF;
// COTP data header: length indicator 2 (type and TPDU number follow), type DT.
constexpr uint8_t kCotpDataLength = 0x02;
constexpr uint8_t kCotpData = 0xF0;
// S7 PDU header: protocol id, and the message type of a job's answer (ack-data).
constexpr uint8_t kS7ProtocolId = 0x32;
constexpr uint8_t kAckData = 0x03;
// The PDU reference of every read request, echoed by the PLC.
constexpr uint16_t kReadPduReference = 0x0500;
constexpr uint8_t kFunctionReadVar = 0x04;
// Write requests carry their own PDU reference, so that a late reply to a read can
// never pass for the answer to a write.
constexpr uint16_t kWritePduReference = 0x0600;
constexpr uint8_t kFunctionWriteVar = 0x05;
// A write reply's data is the one item's return code.
constexpr uint16_t kWriteReplyDataLength = 1;
// A read reply's parameters are the function and the item count.
constexpr uint16_t kReadReplyParamLength = 2;
// Bytes before the parameters: TPKT 4, COTP 3, ack-data header 12.
constexpr size_t kReadReplyHeaderSize = 19;
// The item header before the data: return code, transport size, length (2).
constexpr size_t kItemHeaderSize = 4;
// Transport sizes of a data item: its length counts bits (BYTE/WORD/DWORD), or bytes
// (octet string).
constexpr uint8_t kTransportBits = 0x04;
constexpr uint8_t kTransportOctets = 0x09;

uint16_t be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

// The header every reply to a job shares, at least kReadReplyHeaderSize bytes: a COTP data
// unit carrying an S7 ack-data PDU with the request's PDU reference, and error class and
// code zero (else Refused). `job` ("read", "write") names the request in the errors.
Status checkAckHeader(std::span<const uint8_t> telegram, std::string_view job, uint16_t reference) {
  if (telegram[4] != kCotpDataLength || telegram[5] != kCotpData || telegram[7] != kS7ProtocolId ||
      telegram[8] != kAckData) {
    return failf(ErrorKind::Malformed,
                 "s7: {} reply is not an S7 ack-data telegram (cotp '{}', protocol id '{}', type '{}')", job,
                 telegram[5], telegram[7], telegram[8]);
  }
  if (const uint16_t got = be16(telegram, 11); got != reference) {
    return failf(ErrorKind::Malformed, "s7: {} reply pdu reference '{}' does not match request '{}'", job, got,
                 reference);
  }
  if (telegram[17] != 0 || telegram[18] != 0) {
    return failf(ErrorKind::Refused, "s7: {} reply error class '{}' code '{}'", job, telegram[17], telegram[18]);
  }
  return {};
}

}  // namespace

uint16_t remoteTsap(int64_t rack, int64_t slot) {
  // Unsigned arithmetic: wraps instead of overflowing for nonsense settings.
  const uint64_t tsap = 0x0100u + static_cast<uint64_t>(rack) * 32u + static_cast<uint64_t>(slot);
  return static_cast<uint16_t>(tsap & 0xFFFFu);
}

std::array<uint8_t, kConnectRequestSize> encodeConnectRequest(uint16_t tsap) {
  return {
      0x03,
      0x00,
      0x00,
      0x16,  // TPKT, 22 bytes
      0x11,  // COTP length indicator
      0xE0,  // connection request
      0x00,
      0x00,  // destination reference
      0x00,
      0x01,  // source reference
      0x00,  // class 0
      0xC0,
      0x01,
      0x0A,  // TPDU size 1024
      0xC1,
      0x02,
      0x01,
      0x00,  // calling TSAP 0x0100
      0xC2,
      0x02,
      static_cast<uint8_t>(tsap >> 8),
      static_cast<uint8_t>(tsap & 0xFF),
  };
}

Status checkConnectConfirm(std::span<const uint8_t> telegram) {
  if (telegram.size() != kConnectRequestSize) return fail(ErrorKind::Malformed, kInvalidPduReceived);
  if (telegram[5] != kCotpConnectConfirm) return fail(ErrorKind::Refused, kIsoConnect);
  return {};
}

std::array<uint8_t, kSetupRequestSize> encodeSetupRequest(uint16_t pdu) {
  return {
      0x03,
      0x00,
      0x00,
      0x19,  // TPKT, 25 bytes
      0x02,
      0xF0,
      0x80,  // COTP data, last unit
      0x32,
      0x01,  // S7, job
      0x00,
      0x00,  // redundancy id
      0x04,
      0x00,  // PDU reference
      0x00,
      0x08,  // parameter length
      0x00,
      0x00,  // data length
      0xF0,
      0x00,  // set up communication
      0x00,
      0x01,  // parallel jobs calling
      0x00,
      0x01,  // parallel jobs called
      static_cast<uint8_t>(pdu >> 8),
      static_cast<uint8_t>(pdu & 0xFF),
  };
}

Result<uint16_t> decodeSetupReply(std::span<const uint8_t> telegram) {
  if (telegram.size() != kSetupReplySize) return fail(ErrorKind::Malformed, kPduNegotiation);
  if (telegram[17] != 0 || telegram[18] != 0) return fail(ErrorKind::Refused, kPduNegotiation);
  const uint16_t pdu = be16(telegram, 25);
  // A PDU that cannot carry one data byte would leave every read without progress.
  if (pdu <= kReadOverhead) return fail(ErrorKind::Malformed, kPduNegotiation);
  return pdu;
}

std::array<uint8_t, kReadRequestSize> encodeReadRequest(int64_t db, int64_t start, uint16_t count) {
  const uint64_t dbNumber = static_cast<uint64_t>(db) & 0xFFFFu;
  const uint64_t bitAddress = (static_cast<uint64_t>(start) * 8u) & 0xFFFFFFu;
  return {
      0x03,
      0x00,
      0x00,
      0x1F,  // TPKT, 31 bytes
      0x02,
      0xF0,
      0x80,  // COTP data, last unit
      0x32,
      0x01,  // S7, job
      0x00,
      0x00,  // redundancy id
      static_cast<uint8_t>(kReadPduReference >> 8),
      static_cast<uint8_t>(kReadPduReference & 0xFF),  // PDU reference
      0x00,
      0x0E,  // parameter length 14
      0x00,
      0x00,  // data length
      0x04,
      0x01,  // read variable, one item
      0x12,
      0x0A,
      0x10,  // item header: the address that follows, 10 bytes, S7ANY
      0x02,  // transport size BYTE
      static_cast<uint8_t>(count >> 8),
      static_cast<uint8_t>(count & 0xFF),
      static_cast<uint8_t>(dbNumber >> 8),
      static_cast<uint8_t>(dbNumber & 0xFF),
      0x84,  // area: data block
      static_cast<uint8_t>(bitAddress >> 16),
      static_cast<uint8_t>((bitAddress >> 8) & 0xFF),
      static_cast<uint8_t>(bitAddress & 0xFF),
  };
}

Result<std::span<const uint8_t>> decodeReadReply(std::span<const uint8_t> telegram, size_t count) {
  auto tooShort = [&] {
    return failf(ErrorKind::Malformed, "ISO : Invalid Buffer passed to Send/Receive'{}'", telegram.size());
  };
  if (telegram.size() < kReadReplyDataOffset) return tooShort();
  if (Status header = checkAckHeader(telegram, "read", kReadPduReference); !header) {
    return std::unexpected(header.error());
  }
  // The PDU's own lengths must add up to the telegram the TPKT framed.
  const uint16_t paramLength = be16(telegram, 13);
  const uint16_t dataLength = be16(telegram, 15);
  if (paramLength != kReadReplyParamLength || kReadReplyHeaderSize + paramLength + dataLength != telegram.size()) {
    return failf(ErrorKind::Malformed,
                 "s7: read reply parameter length '{}' and data length '{}' do not match telegram length '{}'",
                 paramLength, dataLength, telegram.size());
  }
  if (telegram[19] != kFunctionReadVar) {
    return failf(ErrorKind::Malformed, "s7: read reply function '{}' does not match request '{}'", telegram[19],
                 kFunctionReadVar);
  }
  if (telegram[20] != 1) {
    return failf(ErrorKind::Malformed, "s7: read reply item count '{}' does not match request '{}'", telegram[20], 1);
  }
  if (telegram[21] != kItemOk) return fail(ErrorKind::Refused, returnCodeText(telegram[21]));
  // The data must be there in full: copying past the end would hand back bytes the
  // PLC never sent.
  const size_t carried = telegram.size() - kReadReplyDataOffset;
  if (carried < count) return tooShort();
  const uint8_t transport = telegram[22];
  if (transport != kTransportBits && transport != kTransportOctets) {
    return failf(ErrorKind::Malformed, "s7: read reply transport size '{}' is not byte data", transport);
  }
  // The item states its length, and the telegram carries its data: both must be the
  // bytes asked for, or the reply answers another request.
  const bool bits = transport == kTransportBits;
  const size_t itemLength = be16(telegram, 23);
  const size_t askedLength = bits ? count * 8 : count;
  if (itemLength != askedLength) {
    return failf(ErrorKind::Malformed, "s7: read reply item length '{}' {} does not match '{}' asked for", itemLength,
                 bits ? "bits" : "bytes", askedLength);
  }
  if (carried != count) {
    return failf(ErrorKind::Malformed, "s7: read reply data size '{}' does not match '{}' bytes asked for", carried,
                 count);
  }
  return telegram.subspan(kReadReplyDataOffset, count);
}

std::vector<uint8_t> encodeWriteRequest(int64_t db, int64_t start, std::span<const uint8_t> data) {
  const uint64_t dbNumber = static_cast<uint64_t>(db) & 0xFFFFu;
  const uint64_t bitAddress = (static_cast<uint64_t>(start) * 8u) & 0xFFFFFFu;
  const size_t count = data.size();
  const size_t total = kWriteRequestDataOffset + count;
  const size_t dataLength = kItemHeaderSize + count;  // the data item: its header and the bytes
  const size_t bits = count * 8;
  const std::array<uint8_t, kWriteRequestDataOffset> header = {
      0x03,
      0x00,
      static_cast<uint8_t>((total >> 8) & 0xFF),
      static_cast<uint8_t>(total & 0xFF),  // TPKT, total length
      0x02,
      0xF0,
      0x80,  // COTP data, last unit
      0x32,
      0x01,  // S7, job
      0x00,
      0x00,  // redundancy id
      static_cast<uint8_t>(kWritePduReference >> 8),
      static_cast<uint8_t>(kWritePduReference & 0xFF),  // PDU reference
      0x00,
      0x0E,  // parameter length 14
      static_cast<uint8_t>((dataLength >> 8) & 0xFF),
      static_cast<uint8_t>(dataLength & 0xFF),  // data length: item header and bytes
      0x05,
      0x01,  // write variable, one item
      0x12,
      0x0A,
      0x10,  // item header: the address that follows, 10 bytes, S7ANY
      0x02,  // transport size BYTE
      static_cast<uint8_t>((count >> 8) & 0xFF),
      static_cast<uint8_t>(count & 0xFF),  // number of bytes
      static_cast<uint8_t>(dbNumber >> 8),
      static_cast<uint8_t>(dbNumber & 0xFF),
      0x84,  // area: data block
      static_cast<uint8_t>(bitAddress >> 16),
      static_cast<uint8_t>((bitAddress >> 8) & 0xFF),
      static_cast<uint8_t>(bitAddress & 0xFF),
      0x00,  // data item: return code, reserved in a request
      0x04,  // transport size: the length counts bits
      static_cast<uint8_t>((bits >> 8) & 0xFF),
      static_cast<uint8_t>(bits & 0xFF),  // length in bits
  };
  std::vector<uint8_t> out(total);
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(data.begin(), data.end(), out.begin() + kWriteRequestDataOffset);
  return out;
}

Status checkWriteReply(std::span<const uint8_t> telegram) {
  if (telegram.size() < kReadReplyHeaderSize) {
    return failf(ErrorKind::Malformed, "ISO : Invalid Buffer passed to Send/Receive'{}'", telegram.size());
  }
  // A PLC that rejects the job outright may send the header alone: its error class is
  // judged before the lengths.
  if (Status header = checkAckHeader(telegram, "write", kWritePduReference); !header) return header;
  const uint16_t paramLength = be16(telegram, 13);
  const uint16_t dataLength = be16(telegram, 15);
  if (paramLength != kReadReplyParamLength || dataLength != kWriteReplyDataLength ||
      kReadReplyHeaderSize + paramLength + dataLength != telegram.size()) {
    return failf(ErrorKind::Malformed,
                 "s7: write reply parameter length '{}' and data length '{}' do not match telegram length '{}'",
                 paramLength, dataLength, telegram.size());
  }
  if (telegram[19] != kFunctionWriteVar) {
    return failf(ErrorKind::Malformed, "s7: write reply function '{}' does not match request '{}'", telegram[19],
                 kFunctionWriteVar);
  }
  if (telegram[20] != 1) {
    return failf(ErrorKind::Malformed, "s7: write reply item count '{}' does not match request '{}'", telegram[20], 1);
  }
  if (telegram[21] != kItemOk) return fail(ErrorKind::Refused, returnCodeText(telegram[21]));
  return {};
}

std::string returnCodeText(uint8_t code) {
  switch (code) {
    case 0x05: return "CPU : Address out of range";
    case 0x06: return "CPU : Invalid Transport size";
    case 0x07: return "CPU : Data size mismatch";
    case 0x0A: return "CPU : Item not available";
    default: return "CLI : function refused by CPU (Unknown error)";
  }
}

Result<Frame> nextFrame(std::span<const uint8_t> buffered) {
  if (buffered.size() < 4) return Frame{FrameKind::NeedMore, 4};
  const size_t length = be16(buffered, 2);
  if (length == kKeepAliveSize) {
    if (buffered.size() < kKeepAliveSize) return Frame{FrameKind::NeedMore, kKeepAliveSize};
    return Frame{FrameKind::KeepAlive, kKeepAliveSize};
  }
  if (length < kMinTelegramSize || length > kMaxTelegramSize) return fail(ErrorKind::Malformed, kInvalidPdu);
  if (buffered.size() < length) return Frame{FrameKind::NeedMore, length};
  return Frame{FrameKind::Telegram, length};
}

}  // namespace s7
