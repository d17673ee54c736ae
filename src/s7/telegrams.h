// S7 over ISO-on-TCP telegrams: encoding of the requests the client sends and the
// checks of the replies it accepts, as pure functions over bytes.
//
// Every telegram is a TPKT header (RFC 1006: 03 00 and the total length, big-endian)
// followed by a COTP header (ISO 8073) and, for data units, an S7 communication PDU.
// Nothing here touches a socket or a clock; the transport in s7/s7_client.h frames the
// byte stream with nextFrame() and hands whole telegrams to the decoders. Thread-safe
// (no state).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace s7 {

// Sizes fixed by the link.
inline constexpr size_t kConnectRequestSize = 22;
inline constexpr size_t kSetupRequestSize = 25;
inline constexpr size_t kSetupReplySize = 27;
inline constexpr size_t kReadRequestSize = 31;
// A read reply's data start here (TPKT 4 + COTP 3 + ack header 12 + parameter 2 +
// item header 4).
inline constexpr size_t kReadReplyDataOffset = 25;
inline constexpr size_t kKeepAliveSize = 7;
inline constexpr size_t kMinTelegramSize = 16;
inline constexpr size_t kMaxTelegramSize = 487;
// The PDU length the client asks for.
inline constexpr uint16_t kRequestedPdu = 480;
// Bytes of a read reply PDU that are not data: a chunk carries at most (PDU - 18).
inline constexpr uint16_t kReadOverhead = 18;
// Bytes of a write request PDU that are not data (S7 header 10, parameters 14, data
// item header 4): one write carries at most (PDU - 28) bytes.
inline constexpr uint16_t kWriteOverhead = 28;
// A write request is TPKT 4 + COTP 3 + PDU; its data start here.
inline constexpr size_t kWriteRequestDataOffset = 35;
// A write reply: TPKT 4, COTP 3, ack-data header 12, parameters 2, one item return code.
inline constexpr size_t kWriteReplySize = 22;

// Error texts of the link.
inline constexpr const char* kInvalidPduReceived = "ISO : Invalid PDU received";
inline constexpr const char* kIsoConnect = "errIsoConnect";
inline constexpr const char* kPduNegotiation = "CLI : Error in PDU negotiation";
inline constexpr const char* kInvalidPdu = "s7: invalid pdu";

// Remote TSAP of the connection request: 0x0100 (connection type PG) + rack*32 + slot,
// kept to 16 bits.
[[nodiscard]] uint16_t remoteTsap(int64_t rack, int64_t slot);

// The 22-byte COTP connection request with local TSAP 0x0100.
[[nodiscard]] std::array<uint8_t, kConnectRequestSize> encodeConnectRequest(uint16_t remoteTsap);

// Accepts a connection confirm: exactly 22 bytes with COTP type 0xD0. Errors:
// "ISO : Invalid PDU received" (Malformed) for another length, "errIsoConnect" (Refused)
// for another type.
[[nodiscard]] Status checkConnectConfirm(std::span<const uint8_t> telegram);

// The 25-byte S7 communication set-up asking for PDU length `pdu`.
[[nodiscard]] std::array<uint8_t, kSetupRequestSize> encodeSetupRequest(uint16_t pdu = kRequestedPdu);

// The negotiated PDU length from a set-up reply: exactly 27 bytes, error class and code
// (bytes 17, 18) zero, and a PDU length (bytes 25-26) that leaves room for at least one
// data byte in a read reply (more than 18). Error: "CLI : Error in PDU negotiation", of
// kind Refused for a non-zero error class or code, Malformed otherwise.
[[nodiscard]] Result<uint16_t> decodeSetupReply(std::span<const uint8_t> telegram);

// The 31-byte request reading `count` bytes from data block `db` at byte `start`. The
// data block number keeps its low 16 bits, the bit address (start * 8) its low 24.
[[nodiscard]] std::array<uint8_t, kReadRequestSize> encodeReadRequest(int64_t db, int64_t start, uint16_t count);

// The `count` data bytes of a read reply, checked against the request that asked for
// them. In order: at least 25 bytes ("ISO : Invalid Buffer passed to
// Send/Receive'<length>'"); a COTP data unit with an S7 ack-data header ("s7: read reply
// is not an S7 ack-data telegram (...)"); the read request's PDU reference; error class
// and code zero (Refused, "s7: read reply error class 'c' code 'k'"); parameter length 2
// and parameter plus data lengths adding up to the telegram; function read variable;
// one item; return code 0xFF (else the CPU's text, Refused, returnCodeText); the
// requested bytes present (else the Invalid Buffer text); transport size BYTE/WORD/DWORD
// (length in bits) or octet string (length in bytes); the item's length and the bytes
// carried both equal to `count`. Every failure but the two Refused ones is Malformed:
// the reply does not answer the request, and its bytes must not be used.
[[nodiscard]] Result<std::span<const uint8_t>> decodeReadReply(std::span<const uint8_t> telegram, size_t count);

// The request writing `data` into data block `db` from byte `start`, as one item of
// bytes (35 + data.size() bytes). Data block number and bit address are kept to 16 and
// 24 bits as for reads. `data` must fit the negotiated PDU (at most PDU - 28 bytes);
// the telegram's own length fields hold up to 65535 - 35 bytes.
[[nodiscard]] std::vector<uint8_t> encodeWriteRequest(int64_t db, int64_t start, std::span<const uint8_t> data);

// Checks the reply to a write request. In order: at least 19 bytes (the ack-data
// header; "ISO : Invalid Buffer passed to Send/Receive'<length>'"); a COTP data unit
// with an S7 ack-data header ("s7: write reply is not an S7 ack-data telegram (...)");
// the write request's PDU reference; error class and code zero (Refused, "s7: write
// reply error class 'c' code 'k'"); parameter length 2, data length 1 and the two
// adding up to the telegram; function write variable; one item; return code 0xFF (else
// the CPU's text, Refused, returnCodeText). Every other failure is Malformed: the reply
// does not answer the write, and whether the PLC took it is unknown.
[[nodiscard]] Status checkWriteReply(std::span<const uint8_t> telegram);

// The text for an item return code other than 0xFF, e.g. 0x05 "CPU : Address out of
// range"; "CLI : function refused by CPU (Unknown error)" for codes without a text.
[[nodiscard]] std::string returnCodeText(uint8_t code);

// How the bytes buffered from the socket begin.
enum class FrameKind {
  NeedMore,   // `size` bytes are needed before anything can be decided
  KeepAlive,  // a TPKT of total length 7: drop `size` bytes
  Telegram,   // a whole telegram of `size` bytes
};
struct Frame {
  FrameKind kind;
  size_t size;
};

// Frames the start of `buffered`. A TPKT total length below 16 or above 487 (other than
// 7) fails with "s7: invalid pdu" (Malformed) as soon as the 4-byte TPKT header is there.
[[nodiscard]] Result<Frame> nextFrame(std::span<const uint8_t> buffered);

}  // namespace s7
