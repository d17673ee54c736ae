/*
 * Speaks the device side of S7 over TPKT and COTP. Each connection runs serve, which gives
 * serveFrames three callbacks: one finds where a telegram ends, one builds the answer, one sends
 * it. answerFrame applies a queued raw reply or a stall first; otherwise answer picks the reply by
 * COTP type and S7 function code. Data blocks, fault settings and the write record are shared by
 * the connections and the controlling thread under sync_.mu, and methods release that lock before
 * they call another method that takes it.
 */
#include "linesim/s7/s7_plc_simulator.h"

#include <algorithm>

namespace linesim {
namespace {

// The largest telegram the device accepts; anything longer ends the connection.
constexpr size_t kMaxTelegram = 4096;
constexpr uint8_t kCotpConnectRequest = 0xE0;
constexpr uint8_t kCotpData = 0xF0;
constexpr uint8_t kS7ProtocolId = 0x32;
constexpr uint8_t kFunctionSetup = 0xF0;
constexpr uint8_t kFunctionRead = 0x04;
constexpr uint8_t kFunctionWrite = 0x05;
// A write request's data start after TPKT, COTP, job header, parameters and item header.
constexpr size_t kWriteDataOffset = 35;
// Transport sizes of a write's data item: length in bits, or in bytes (octet string).
constexpr uint8_t kDataBits = 0x04;
constexpr uint8_t kDataOctets = 0x09;
constexpr uint8_t kAreaDataBlock = 0x84;
constexpr uint8_t kTransportByte = 0x02;
constexpr uint8_t kItemOk = 0xFF;
constexpr uint8_t kAddressOutOfRange = 0x05;
constexpr uint8_t kInvalidTransportSize = 0x06;
constexpr uint8_t kDataSizeMismatch = 0x07;
constexpr uint8_t kItemNotAvailable = 0x0A;

// Big-endian, as TPKT and S7 fields are: 480 is stored as 01 E0. The caller must have sized the
// buffer to hold at + 1, and bits above the low 16 are dropped.
void put16(std::vector<uint8_t>& out, size_t at, size_t value) {
  out[at] = static_cast<uint8_t>((value >> 8) & 0xFF);
  out[at + 1] = static_cast<uint8_t>(value & 0xFF);
}

size_t get16(std::span<const uint8_t> b, size_t at) { return (size_t{b[at]} << 8) | b[at + 1]; }

// TPKT + COTP data header + S7 ack-data header with the given parameter and data lengths.
std::vector<uint8_t> ackData(std::span<const uint8_t> request, size_t paramLength, size_t dataLength) {
  // The parameters start at byte 19 and the data right after them. A read reply with 4 bytes has 2
  // parameter bytes and 4 + 4 data bytes, so 29 in all. Zero filling leaves the reserved fields
  // and the error class and code at zero.
  std::vector<uint8_t> out(19 + paramLength + dataLength, 0);
  out[0] = 0x03;
  put16(out, 2, out.size());
  out[4] = 0x02;
  out[5] = kCotpData;
  out[6] = 0x80;
  out[7] = kS7ProtocolId;
  out[8] = 0x03;          // ack data
  // The client matches a reply to its request by this reference, so it must come back unchanged.
  out[11] = request[11];  // PDU reference, echoed
  out[12] = request[12];
  put16(out, 13, paramLength);
  put16(out, 15, dataLength);
  // bytes 17, 18: error class and code, zero
  return out;
}

}  // namespace

Result<std::unique_ptr<S7PlcSimulator>> S7PlcSimulator::start(Options options) {
  std::unique_ptr<S7PlcSimulator> sim(new S7PlcSimulator());
  // The callback holds a plain pointer, which stays valid because moving the unique_ptr does not
  // move the simulator. A connection may be served before server_ is assigned below, so serve and
  // the methods it calls must not use server_.
  auto server = TcpServer::start([s = sim.get()](int fd) { s->serve(fd); }, options.port, options.host);
  if (!server) return std::unexpected(server.error());
  sim->server_ = std::move(*server);
  return sim;
}

S7PlcSimulator::~S7PlcSimulator() { stop(); }

void S7PlcSimulator::stop() {
  // server_ is still null when start failed and the half-built simulator is destroyed.
  if (server_) server_->stop();
}

void S7PlcSimulator::addDataBlock(uint16_t db, size_t size) {
  MutexLock lock(sync_.mu);
  // An existing block is replaced: its old contents become zeros and its size becomes exactly the
  // given one.
  blocks_[db].assign(size, 0);
}

void S7PlcSimulator::setBytes(uint16_t db, size_t offset, std::span<const uint8_t> bytes) {
  MutexLock lock(sync_.mu);
  auto& block = blocks_[db];
  // Creates a missing block and zero-fills any gap: 2 bytes at offset 6 of a 4-byte block give 8
  // bytes, with 4 and 5 zero.
  if (block.size() < offset + bytes.size()) block.resize(offset + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), block.begin() + static_cast<ptrdiff_t>(offset));
}

void S7PlcSimulator::setBit(uint16_t db, size_t byteOffset, unsigned bit, bool value) {
  MutexLock lock(sync_.mu);
  auto& block = blocks_[db];
  if (block.size() <= byteOffset) block.resize(byteOffset + 1, 0);
  // Only the low three bits of the bit number count, so the mask stays within the byte: bit 3
  // gives 0x08.
  const auto mask = static_cast<uint8_t>(1u << (bit & 7u));
  block[byteOffset] =
      value ? static_cast<uint8_t>(block[byteOffset] | mask) : static_cast<uint8_t>(block[byteOffset] & ~mask);
}

void S7PlcSimulator::setString(uint16_t db, size_t offset, std::string_view text) {
  setBytes(db, offset, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::vector<uint8_t> S7PlcSimulator::bytes(uint16_t db, size_t offset, size_t count) const {
  MutexLock lock(sync_.mu);
  std::vector<uint8_t> out(count, 0);
  // Uses find, not the index operator, so that looking at a missing block does not create it and
  // change what reads answer.
  auto it = blocks_.find(db);
  if (it == blocks_.end()) return out;
  for (size_t i = 0; i < count && offset + i < it->second.size(); ++i) out[i] = it->second[offset + i];
  return out;
}

void S7PlcSimulator::setPduLength(uint16_t pdu) {
  MutexLock lock(sync_.mu);
  // Also moves the size limits in readReply and writeReply at once, even for connections that were
  // set up with the earlier value.
  pdu_ = pdu;
}

void S7PlcSimulator::setReturnCode(std::optional<uint8_t> code) {
  MutexLock lock(sync_.mu);
  returnCode_ = code;
}

void S7PlcSimulator::setWriteReturnCode(std::optional<uint8_t> code) {
  MutexLock lock(sync_.mu);
  writeReturnCode_ = code;
}

void S7PlcSimulator::setRecording(bool on) {
  // The log is built on the same sync_, so it is called before the lock is taken here. Turning
  // recording off keeps the writes already recorded.
  log_.setRecording(on);
  MutexLock lock(sync_.mu);
  recordWrites_ = on;
}

std::vector<S7Write> S7PlcSimulator::writes() const {
  MutexLock lock(sync_.mu);
  return writes_;
}

void S7PlcSimulator::clearWrites() {
  MutexLock lock(sync_.mu);
  writes_.clear();
}

void S7PlcSimulator::setKeepAlives(int count) {
  MutexLock lock(sync_.mu);
  keepAlives_ = std::max(0, count);
}

void S7PlcSimulator::setStall(bool stall) {
  MutexLock lock(sync_.mu);
  stall_ = stall;
}

void S7PlcSimulator::setConfirmType(uint8_t cotpType) {
  MutexLock lock(sync_.mu);
  confirmType_ = cotpType;
}

void S7PlcSimulator::setReadLength(std::optional<size_t> bytes) {
  MutexLock lock(sync_.mu);
  readLength_ = bytes;
}

void S7PlcSimulator::queueRawReply(std::vector<uint8_t> reply, bool closeAfter) {
  MutexLock lock(sync_.mu);
  // One queue serves all connections, first in, first out. A connection request uses up an entry
  // too, so a reply meant for a read should be queued after the set-up.
  rawReplies_.push_back(RawReply{std::move(reply), closeAfter});
}

void S7PlcSimulator::dropConnections() { server_->dropConnections(); }

size_t S7PlcSimulator::openConnections() const {
  MutexLock lock(sync_.mu);
  return open_;
}

bool S7PlcSimulator::waitForOpenConnections(size_t count, std::chrono::milliseconds bound) const {
  // The condition takes the lock itself through openConnections; serve wakes the waiters whenever
  // the count changes.
  return sync_.waitFor([&] { return openConnections() == count; }, bound);
}

void S7PlcSimulator::serve(int fd) {
  {
    MutexLock lock(sync_.mu);
    ++open_;
  }
  sync_.notify();
  FrameDevice device;
  device.frameLength = [](std::span<const uint8_t> pending) -> std::optional<size_t> {
    // The length field sits in bytes 2 and 3, so it cannot be read before four bytes have arrived.
    if (pending.size() < 4) return 0;
    // The TPKT length: the whole telegram, header included.
    const size_t length = get16(pending, 2);
    // Seven bytes are a TPKT header and the shortest COTP data header, the size of a keep-alive.
    if (length < 7 || length > kMaxTelegram) return std::nullopt;
    return length;
  };
  device.answer = [this](std::span<const uint8_t> telegram) { return answerFrame(telegram); };
  device.send = [this](int fd, std::span<const uint8_t> reply) { return sendReply(fd, reply); };
  serveFrames(fd, sync_, log_, device);
  {
    MutexLock lock(sync_.mu);
    --open_;
  }
  sync_.notify();
}

FrameAnswer S7PlcSimulator::answerFrame(std::span<const uint8_t> telegram) {
  // A queued raw reply goes first; a stalled PLC builds no answer (and stores no write).
  FrameAnswer out;
  {
    MutexLock lock(sync_.mu);
    if (!rawReplies_.empty()) {
      out.fault.kind = SharedFault::Raw;
      // Both fields must be taken before pop_front destroys the entry. Because the queue is looked
      // at before the stall, a raw reply goes out even while stalled.
      out.fault.raw = std::move(rawReplies_.front().bytes);
      out.fault.closeAfter = rawReplies_.front().closeAfter;
      rawReplies_.pop_front();
      return out;
    }
    if (stall_) {
      out.fault.kind = SharedFault::NoReply;
      return out;
    }
  }
  // Runs after the lock is released, since answer and the methods below it take it again.
  out.reply = answer(telegram);
  return out;
}

bool S7PlcSimulator::sendReply(int fd, std::span<const uint8_t> reply) {
  static constexpr uint8_t kKeepAlive[] = {0x03, 0x00, 0x00, 0x07, 0x02, 0xF0, 0x00};
  int keepAlives = 0;
  {
    MutexLock lock(sync_.mu);
    // The count is copied so that a slow client cannot hold the lock during the socket writes.
    keepAlives = keepAlives_;
  }
  for (int i = 0; i < keepAlives; ++i) {
    if (!writeAllFd(fd, kKeepAlive)) return false;
  }
  return writeAllFd(fd, reply);
}

std::optional<std::vector<uint8_t>> S7PlcSimulator::answer(std::span<const uint8_t> telegram) {
  if (telegram.size() >= 22 && telegram[5] == kCotpConnectRequest) {
    // Connection confirm: references swapped, the request's parameters echoed.
    std::vector<uint8_t> cc(telegram.begin(), telegram.begin() + 22);
    // Exactly 22 bytes go back, whatever the request's length. The COTP length byte, 0x11, counts
    // what follows it: 22 - 4 - 1 = 17.
    put16(cc, 2, 22);
    cc[4] = 0x11;
    {
      MutexLock lock(sync_.mu);
      cc[5] = confirmType_;
    }
    cc[6] = telegram[8];
    cc[7] = telegram[9];
    cc[8] = 0x00;
    cc[9] = 0x02;
    return cc;
  }
  // Anything not recognised gets no reply, including a known function whose telegram is too short.
  // The size checks here and below are what let readReply and writeReply index the request without
  // checks of their own.
  if (telegram.size() < 19 || telegram[5] != kCotpData || telegram[7] != kS7ProtocolId) return std::nullopt;
  const uint8_t function = telegram[17];
  if (function == kFunctionSetup && telegram.size() >= 25) {
    auto reply = ackData(telegram, 8, 0);
    // Copies the function code and the parallel job counts. The PDU length the client proposed, at
    // bytes 23 and 24, is ignored in favour of pdu_.
    std::copy(telegram.begin() + 17, telegram.begin() + 23, reply.begin() + 19);
    MutexLock lock(sync_.mu);
    put16(reply, 25, pdu_);
    return reply;
  }
  if (function == kFunctionRead && telegram.size() >= 31) return readReply(telegram);
  if (function == kFunctionWrite && telegram.size() >= kWriteDataOffset) return writeReply(telegram);
  return std::nullopt;
}

std::vector<uint8_t> S7PlcSimulator::writeReply(std::span<const uint8_t> request) {
  const size_t count = get16(request, 23);
  const auto db = static_cast<uint16_t>(get16(request, 25));
  const size_t bitAddress = (size_t{request[28]} << 16) | (size_t{request[29]} << 8) | request[30];
  // The address counts bits: 00 00 50 is 80, so byte 10. The lowest three bits are dropped.
  const size_t start = bitAddress / 8;
  // The data item: return code (reserved), transport size, length, the bytes.
  const uint8_t dataTransport = request[32];
  const size_t dataLength = get16(request, 33);
  const size_t carried = request.size() - kWriteDataOffset;

  // Held from the checks to the record, so another connection cannot change the block in between
  // and writes_ keeps the order of storing.
  MutexLock lock(sync_.mu);
  uint8_t code = kItemOk;
  // The first failed check decides the code. For 2 bytes the length field must say 16 with
  // kDataBits but 2 with kDataOctets. The 28 bytes are the job header, parameters and item header,
  // so a PDU of 480 carries at most 452 data bytes.
  if (request[18] != 1 || request[27] != kAreaDataBlock || request[22] != kTransportByte ||
      (dataTransport != kDataBits && dataTransport != kDataOctets)) {
    code = kInvalidTransportSize;
  } else if ((dataTransport == kDataBits ? count * 8 : count) != dataLength || carried < count || count + 28 > pdu_) {
    code = kDataSizeMismatch;  // the item, its data and the telegram disagree, or it is too long
  } else if (auto it = blocks_.find(db); it == blocks_.end()) {
    code = kItemNotAvailable;
  } else if (start + count > it->second.size()) {
    code = kAddressOutOfRange;
  }
  // Overrides the checks both ways: 0xFF stores a write they refused, any other code keeps a good
  // one from being stored.
  if (writeReturnCode_) code = *writeReturnCode_;

  // Never reaches past the telegram when it carries fewer bytes than it announces.
  const auto data = request.subspan(kWriteDataOffset, std::min(count, carried));
  if (code == kItemOk) {
    // A forced 0xFF may reach past the block: it grows, as setBytes does.
    auto& block = blocks_[db];
    if (block.size() < start + data.size()) block.resize(start + data.size(), 0);
    std::copy(data.begin(), data.end(), block.begin() + static_cast<ptrdiff_t>(start));
  }
  if (recordWrites_) writes_.push_back(S7Write{db, start, std::vector<uint8_t>(data.begin(), data.end()), code});

  auto reply = ackData(request, 2, 1);
  reply[19] = kFunctionWrite;
  reply[20] = 1;
  reply[21] = code;
  return reply;
}

std::vector<uint8_t> S7PlcSimulator::readReply(std::span<const uint8_t> request) {
  const size_t count = get16(request, 23);
  const auto db = static_cast<uint16_t>(get16(request, 25));
  const size_t bitAddress = (size_t{request[28]} << 16) | (size_t{request[29]} << 8) | request[30];
  const size_t start = bitAddress / 8;

  MutexLock lock(sync_.mu);
  uint8_t code = kItemOk;
  // The 18 bytes are the reply header, parameters and item header, so a PDU of 480 allows reads of
  // up to 462 bytes.
  if (request[18] != 1 || request[27] != kAreaDataBlock || request[22] != kTransportByte) {
    code = kInvalidTransportSize;
  } else if (count + 18 > pdu_) {
    code = kDataSizeMismatch;  // the answer would not fit the negotiated PDU
  } else if (auto it = blocks_.find(db); it == blocks_.end()) {
    code = kItemNotAvailable;
  } else if (start + count > it->second.size()) {
    code = kAddressOutOfRange;
  }
  if (returnCode_) code = *returnCode_;

  if (code != kItemOk) {
    // A refused item has only its 4-byte header, with transport size and length left at zero.
    auto reply = ackData(request, 2, 4);
    reply[19] = kFunctionRead;
    reply[20] = 1;
    reply[21] = code;
    return reply;
  }
  // The bytes sent: those asked for, or as many as a chosen data length says.
  const size_t sent = readLength_.value_or(count);
  auto reply = ackData(request, 2, 4 + sent);
  reply[19] = kFunctionRead;
  reply[20] = 1;
  reply[21] = kItemOk;
  reply[22] = 0x04;  // data given as a bit count
  put16(reply, 23, sent * 8);
  // A forced 0xFF may cover memory that does not exist: it reads as zeros.
  if (auto it = blocks_.find(db); it != blocks_.end()) {
    for (size_t i = 0; i < sent && start + i < it->second.size(); ++i) reply[25 + i] = it->second[start + i];
  }
  return reply;
}

}  // namespace linesim
