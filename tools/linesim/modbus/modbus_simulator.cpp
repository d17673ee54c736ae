/*
 * Serves Modbus TCP requests from four in-memory tables and bends the replies when a fault is
 * armed. Each connection runs serve(), which cuts the byte stream into frames and passes each one
 * to answerFrame(). That takes a matching fault, has answer() or answerWrite() build the reply
 * PDU, and puts the header in front. Faults in the content are worked into those bytes, while
 * delays, closes and raw replies are handed back as an action for the shared serve loop. The
 * tables, the armed fault, the stored writes and the closed count are shared between threads under
 * sync_.mu.
 */
#include "linesim/modbus/modbus_simulator.h"

#include <algorithm>
#include <utility>

namespace linesim {
namespace {

// Modbus sends 16-bit fields high byte first: the bytes 1 and 44 give 300.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// An exception reply is two bytes, the function code with its high bit set and the code: function
// 3 with code 2 gives 0x83 0x02.
std::vector<uint8_t> exceptionPdu(uint8_t function, uint8_t code) {
  return {static_cast<uint8_t>(function | 0x80), code};
}

bool isWrite(uint8_t function) { return function == 6 || function == 16; }

}  // namespace

// A fault that does not apply is not taken by takeFault(), so reads passing by do not use up the
// count of a write fault.
bool ModbusFault::appliesTo(uint8_t fc) const {
  if (function != 0 && function != fc) return false;
  return (kind != Kind::WriteRefused && kind != Kind::WriteEcho) || isWrite(fc);
}

// Translates only the faults that the serve loop carries out. The other kinds return the default
// action, because answerFrame() has already worked them into the reply bytes.
FaultAction ModbusFault::action(std::span<const uint8_t> header) const {
  FaultAction a;
  switch (kind) {
    case Kind::Delay:
      a.kind = SharedFault::Delay;
      a.delay = delay;
      break;
    case Kind::NoReply: a.kind = SharedFault::NoReply; break;
    case Kind::Close: a.kind = SharedFault::Close; break;
    case Kind::CloseMidFrame:
      a.kind = SharedFault::CloseMidFrame;
      a.keep = 5;  // into the length field
      break;
    case Kind::Raw:
      a.kind = SharedFault::Raw;
      a.raw = raw;
      // The id goes into the action's copy, so the armed fault keeps its own bytes for the next
      // request.
      if (a.raw.size() >= 2 && header.size() >= 2) std::copy(header.begin(), header.begin() + 2, a.raw.begin());
      break;
    default: break;
  }
  return a;
}

const std::vector<FaultWord<ModbusFault>>& modbusFaultWords() {
  using F = ModbusFault;
  using A = FaultArg;
  // Built once, on the first call; being static, the table outlives the returned reference, and
  // its initialization is thread-safe.
  static const auto words = [] {
    // These casts rely on the bounds in the rows below: a row that uses u8 must not allow more
    // than 255.
    const auto u8 = [](const FaultArgs& a) { return static_cast<uint8_t>(a.number()); };
    const auto u16 = [](const FaultArgs& a) { return static_cast<uint16_t>(a.number()); };
    std::vector<FaultWord<F>> own = {
        {{{"exception"}, A::Number, 0, 255, "CODE", "answer with exception CODE"},
         [=](const FaultArgs& a) { return F::exception(u8(a)); }},
        {{{"tid"}, A::Number, 0, 65535, "N", "answer with transaction id N"},
         [=](const FaultArgs& a) { return F::transactionId(u16(a)); }},
        {{{"pid"}, A::Number, 0, 65535, "N", "answer with protocol id N"},
         [=](const FaultArgs& a) { return F::protocolId(u16(a)); }},
        {{{"unit"}, A::Number, 0, 255, "N", "answer with unit id N"},
         [=](const FaultArgs& a) { return F::unitId(u8(a)); }},
        {{{"length"}, A::Number, 0, 65535, "N", "answer with length field N"},
         [=](const FaultArgs& a) { return F::lengthField(u16(a)); }},
        {{{"count"}, A::Number, 0, 251, "N", "answer reads with N value bytes (0..251), whatever was asked"},
         [=](const FaultArgs& a) { return F::byteCount(u8(a)); }},
        {{{"refuse"}, A::Number, 0, 255, "CODE", "answer writes (6, 16) with exception CODE and store nothing"},
         [=](const FaultArgs& a) { return F::writeRefused(u8(a)); }},
        {{{"echo"}, A::Number, 0, 65535, "N", "store writes but echo N as the value (6) or quantity (16)"},
         [=](const FaultArgs& a) { return F::writeEcho(u16(a)); }},
    };
    SharedFaultMakers<F> shared;
    shared.delay = &F::delayed;
    shared.noReply = &F::noReply;
    shared.close = &F::close;
    shared.closeMidFrame = &F::closeMidFrame;
    return faultWords(std::move(own), shared);
  }();
  return words;
}

Result<std::unique_ptr<ModbusSimulator>> ModbusSimulator::start(uint16_t port, const std::string& host) {
  // The constructor is private, which rules out std::make_unique. The handler can keep the plain
  // pointer because moving the unique_ptr does not move the simulator.
  std::unique_ptr<ModbusSimulator> sim(new ModbusSimulator());
  auto server = TcpServer::start([s = sim.get()](int fd) { s->serve(fd); }, port, host);
  if (!server) return std::unexpected(server.error());
  // A client may connect before this assignment, so serve() and the members it calls must not use
  // server_.
  sim->server_ = std::move(*server);
  return sim;
}

ModbusSimulator::~ModbusSimulator() { stop(); }

void ModbusSimulator::stop() {
  sync_.requestStop();
  // server_ is still null when start() failed to listen, and the destructor comes through here in
  // that case too.
  if (server_) server_->stop();
}

uint16_t ModbusSimulator::port() const { return server_->port(); }

void ModbusSimulator::setCoil(uint16_t address, bool on) {
  // The lock keeps a change from falling into the middle of a reply being built. A uint16_t
  // address needs no check, as the tables have 65536 entries.
  MutexLock lock(sync_.mu);
  coils_[address] = on ? 1 : 0;
}
void ModbusSimulator::setDiscreteInput(uint16_t address, bool on) {
  MutexLock lock(sync_.mu);
  discreteInputs_[address] = on ? 1 : 0;
}
void ModbusSimulator::setHoldingRegister(uint16_t address, uint16_t value) {
  MutexLock lock(sync_.mu);
  holding_[address] = value;
}
void ModbusSimulator::setInputRegister(uint16_t address, uint16_t value) {
  MutexLock lock(sync_.mu);
  input_[address] = value;
}
uint16_t ModbusSimulator::holdingRegister(uint16_t address) const {
  MutexLock lock(sync_.mu);
  return holding_[address];
}

void ModbusSimulator::setString(Table table, uint16_t address, std::string_view text) {
  MutexLock lock(sync_.mu);
  auto& regs = table == Table::InputRegisters ? input_ : holding_;
  size_t reg = address;
  // "ABC" at register 10 stores 0x4142 in 10 and 0x4300 in 11. Text that would run past register
  // 65535 is cut off.
  for (size_t i = 0; i < text.size() && reg < regs.size(); i += 2, ++reg) {
    // char may be signed; without the cast, a byte of 0x80 or more would be sign-extended and, as
    // the low byte, overwrite the high one.
    const auto high = static_cast<uint8_t>(text[i]);
    const auto low = i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) : uint8_t{0};
    regs[reg] = static_cast<uint16_t>(high << 8 | low);
  }
}

void ModbusSimulator::setFault(ModbusFault fault, int count) {
  MutexLock lock(sync_.mu);
  fault_.set(std::move(fault), count);
}

void ModbusSimulator::clearFault() { setFault(ModbusFault{}, 0); }

std::optional<ModbusFault> ModbusSimulator::takeFault(uint8_t function) {
  // Matching and counting down happen under one lock, so two connections cannot both take the last
  // use of a fault.
  MutexLock lock(sync_.mu);
  return fault_.take([function](const ModbusFault& f) { return f.appliesTo(function); });
}

size_t ModbusSimulator::connectionsAccepted() const { return server_->acceptedCount(); }
size_t ModbusSimulator::connectionsClosed() const {
  MutexLock lock(sync_.mu);
  return closed_;
}
void ModbusSimulator::dropConnections() { server_->dropConnections(); }

bool ModbusSimulator::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return sync_.waitFor(pred, timeout);
}

bool ModbusSimulator::waitForRequests(size_t count, std::chrono::milliseconds timeout) {
  // Compares with the requests now in the log, not with those arriving from this call on; after
  // clearRequests() the count starts again.
  return waitFor([&] { return requests().size() >= count; }, timeout);
}

bool ModbusSimulator::waitForClosed(size_t count, std::chrono::milliseconds timeout) {
  // closed_ is never reset, so `count` is the total since the device started.
  return waitFor([&] { return connectionsClosed() >= count; }, timeout);
}

void ModbusSimulator::setRecording(bool on) {
  log_.setRecording(on);
  MutexLock lock(sync_.mu);
  // This stops only the list of writes: registers still change, and writes already listed stay
  // until clearWrites().
  recordWrites_ = on;
}

std::vector<ModbusWrite> ModbusSimulator::writes() const {
  MutexLock lock(sync_.mu);
  return writes_;
}

void ModbusSimulator::clearWrites() {
  MutexLock lock(sync_.mu);
  writes_.clear();
}

// Makes all its checks before taking the lock, so a write answered with an exception has changed
// no register.
std::vector<uint8_t> ModbusSimulator::answerWrite(std::span<const uint8_t> pdu) {
  const uint8_t function = pdu[0];
  if (pdu.size() < 5) return exceptionPdu(function, 3);  // illegal data value
  const uint16_t address = get16(&pdu[1]);
  ModbusWrite write{function, address, {}};
  if (function == 6) {
    if (pdu.size() != 5) return exceptionPdu(function, 3);
    write.values.push_back(get16(&pdu[3]));
  } else {
    // Quantity 1..123, a byte count of twice that, and exactly those bytes.
    const uint16_t quantity = get16(&pdu[3]);
    // Two registers need byte count 4 and a PDU of 10 bytes. The size test has to stand before
    // pdu[5], which a five-byte PDU does not have.
    if (quantity < 1 || quantity > 123 || pdu.size() < 6 || pdu[5] != 2 * quantity || pdu.size() != 6u + pdu[5]) {
      return exceptionPdu(function, 3);
    }
    // Register 65535 with quantity 1 gives 65536 and passes; quantity 2 is refused.
    if (size_t{address} + quantity > 65536) return exceptionPdu(function, 2);  // illegal data address
    for (uint16_t i = 0; i < quantity; ++i) write.values.push_back(get16(&pdu[6 + 2 * i]));
  }
  // One lock covers the whole write, so a read on another connection sees all of its values or
  // none.
  MutexLock lock(sync_.mu);
  for (size_t i = 0; i < write.values.size(); ++i) holding_[address + i] = write.values[i];
  if (recordWrites_) writes_.push_back(std::move(write));
  // The echo: function, address, and the value (6) or the quantity (16).
  return std::vector<uint8_t>(pdu.begin(), pdu.begin() + 5);
}

// The order of the checks decides the exception code: unknown function (1), wrong size or quantity
// (3), then a range past the table (2).
std::vector<uint8_t> ModbusSimulator::answer(std::span<const uint8_t> pdu) {
  const uint8_t function = pdu[0];
  if (isWrite(function)) return answerWrite(pdu);
  if (function < 1 || function > 4) return exceptionPdu(function, 1);  // illegal function
  if (pdu.size() != 5) return exceptionPdu(function, 3);               // illegal data value
  const uint16_t address = get16(&pdu[1]);
  const uint16_t quantity = get16(&pdu[3]);
  const bool bits = function <= 2;
  // Both limits come to 250 data bytes, so the byte count fits its single byte.
  const uint16_t limit = bits ? 2000 : 125;
  if (quantity < 1 || quantity > limit) return exceptionPdu(function, 3);
  if (size_t{address} + quantity > 65536) return exceptionPdu(function, 2);  // illegal data address

  std::vector<uint8_t> out{function, 0};
  MutexLock lock(sync_.mu);
  if (bits) {
    const auto& table = function == 1 ? coils_ : discreteInputs_;
    // Rounds up to whole bytes: 10 coils take (10 + 7) / 8 = 2. The new bytes are zero, so the
    // loop only sets the bits that are on.
    out.resize(2 + (quantity + 7) / 8);
    for (uint16_t i = 0; i < quantity; ++i) {
      // The first coil asked for is the lowest bit of the first data byte; the tenth (i = 9) is
      // bit 1 of out[3].
      if (table[address + i] != 0) out[2 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
  } else {
    const auto& table = function == 3 ? holding_ : input_;
    for (uint16_t i = 0; i < quantity; ++i) {
      out.push_back(static_cast<uint8_t>(table[address + i] >> 8));
      out.push_back(static_cast<uint8_t>(table[address + i]));
    }
  }
  out[1] = static_cast<uint8_t>(out.size() - 2);
  return out;
}

void ModbusSimulator::serve(int fd) {
  FrameDevice device;
  device.frameLength = [](std::span<const uint8_t> pending) -> std::optional<size_t> {
    // 0 says that the header is not complete yet, while nullopt below says that the bytes cannot
    // be a frame.
    if (pending.size() < 7) return 0;
    // A request needs unit id and function code; Modbus over TCP frames hold at most
    // 254 bytes after the length field. Anything else cannot be framed.
    const uint16_t announced = get16(&pending[4]);
    if (announced < 2 || announced > 254) return std::nullopt;
    // The length field counts from the unit id on, so 6 bytes lie before it: a read request
    // announces 6 and is 12 bytes long. The minimum of 2 above guarantees answerFrame() a function
    // code.
    return 6u + announced;
  };
  device.answer = [this](std::span<const uint8_t> request) { return answerFrame(request); };
  serveFrames(fd, sync_, log_, device);
  {
    MutexLock lock(sync_.mu);
    // Counted once the connection has been served; the notify after the lock is released lets
    // waitForClosed() look again.
    ++closed_;
  }
  sync_.notify();
}

FrameAnswer ModbusSimulator::answerFrame(std::span<const uint8_t> request) {
  const std::span<const uint8_t> pdu = request.subspan(7);
  // Taken before the request is checked, so a malformed request uses up a matching fault as well.
  const auto fault = takeFault(pdu[0]);
  using Kind = ModbusFault::Kind;
  const Kind kind = fault ? fault->kind : Kind::None;
  // A refused write leaves the registers as they were.
  std::vector<uint8_t> replyPdu = kind == Kind::WriteRefused ? exceptionPdu(pdu[0], fault->code) : answer(pdu);
  // answer() has already run, so under this fault a valid write is stored although the reply is an
  // exception; WriteRefused is the kind that stores nothing.
  if (kind == Kind::Exception) replyPdu = exceptionPdu(pdu[0], fault->code);
  // Five bytes mean an accepted write, as an exception has two. Read replies do not get here,
  // because appliesTo() keeps this fault to writes.
  if (kind == Kind::WriteEcho && replyPdu.size() == 5) put16(&replyPdu[3], fault->value);
  // Exceptions stay as they are. With value 3 the PDU becomes 5 bytes, and the length field,
  // worked out below from the new size, becomes 6.
  if (kind == Kind::ByteCount && (replyPdu[0] & 0x80) == 0) {
    replyPdu.resize(2 + size_t{fault->value}, 0);
    replyPdu[1] = static_cast<uint8_t>(fault->value);
  }

  std::vector<uint8_t> reply(7 + replyPdu.size());
  put16(&reply[0], get16(&request[0]));
  put16(&reply[2], 0);
  // The extra one is the unit id: a reply with one register has a 4-byte PDU, length field 5 and
  // 11 bytes in all.
  put16(&reply[4], static_cast<uint16_t>(replyPdu.size() + 1));
  reply[6] = request[6];
  std::copy(replyPdu.begin(), replyPdu.end(), reply.begin() + 7);
  // Header faults come last, over a finished frame, so each changes its own field and leaves the
  // rest correct.
  switch (kind) {
    case Kind::TransactionId: put16(&reply[0], fault->value); break;
    case Kind::ProtocolId: put16(&reply[2], fault->value); break;
    case Kind::UnitId: reply[6] = static_cast<uint8_t>(fault->value); break;
    case Kind::LengthField: put16(&reply[4], fault->value); break;
    default: break;
  }
  // The reply is built even when the action withholds it, so a valid write is stored under NoReply
  // and Close too.
  return {std::move(reply), fault ? fault->action(request) : FaultAction{}};
}

}  // namespace linesim
