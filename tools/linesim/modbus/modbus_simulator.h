// An in-process Modbus TCP device for tests and commissioning.
//
// Listens on a loopback address (port 0 picks a free one) and answers the four read
// functions (coils, discrete inputs, holding registers, input registers) from tables
// of 65536 entries that callers set at any time, and the two holding register writes
// (6 and 16), storing the values and echoing the request. It answers every unit id with
// the request's own. Faults on command bend the replies: an exception, a delay, no reply,
// a closed connection (before or in the middle of a reply), a wrong transaction,
// protocol or unit id, a chosen length field, a chosen byte count, a refused write, a
// wrong write echo, or raw bytes. Every request received is recorded byte for byte, and
// every write stored as what it wrote.
//
// The device side is written here on its own, independent of the service's Modbus code.
// Thread-safe: tests set values and faults while connections are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "linesim/common/device_sync.h"
#include "linesim/common/fault.h"
#include "linesim/common/frame_log.h"
#include "linesim/common/frame_server.h"
#include "linesim/common/tcp_server.h"

namespace linesim {

// Delay, NoReply, Close, CloseMidFrame and Raw are the shared faults (fault.h); the
// others are the Modbus device's own.
struct ModbusFault {
  enum class Kind {
    None,
    Exception,      // reply with function | 0x80 and `code`
    Delay,          // answer normally after `delay`
    NoReply,        // read the request, never answer (the connection stays open)
    Close,          // close the connection instead of answering
    CloseMidFrame,  // send the first 5 bytes of the reply, then close
    TransactionId,  // answer with transaction id `value`
    ProtocolId,     // answer with protocol id `value`
    UnitId,         // answer with unit id `value`
    LengthField,    // answer with length field `value` (the bytes after it unchanged)
    ByteCount,      // answer a read with `value` value bytes (the normal ones cut, or
                    // padded with zeros) and a byte count and length field that say so:
                    // a well-framed reply to another quantity than the one asked for
    Raw,            // send `raw` as the whole reply, its first two bytes replaced by
                    // the request's transaction id when it has at least two
    WriteRefused,   // answer a write (6 or 16) with exception `code` and store nothing;
                    // reads are answered normally and do not count
    WriteEcho,      // store a write (6 or 16), but echo `value` in place of the value
                    // (6) or the quantity (16); reads are answered normally and do not count
  };
  Kind kind = Kind::None;
  uint8_t code = 0;
  uint16_t value = 0;
  std::chrono::milliseconds delay{0};
  std::vector<uint8_t> raw;
  // Function code the fault applies to; 0 for every request.
  uint8_t function = 0;

  static ModbusFault of(Kind kind) {
    ModbusFault f;
    f.kind = kind;
    return f;
  }
  static ModbusFault exception(uint8_t code) {
    ModbusFault f = of(Kind::Exception);
    f.code = code;
    return f;
  }
  static ModbusFault delayed(std::chrono::milliseconds d) {
    ModbusFault f = of(Kind::Delay);
    f.delay = d;
    return f;
  }
  static ModbusFault noReply() { return of(Kind::NoReply); }
  static ModbusFault close() { return of(Kind::Close); }
  static ModbusFault closeMidFrame() { return of(Kind::CloseMidFrame); }
  static ModbusFault withValue(Kind kind, uint16_t v) {
    ModbusFault f = of(kind);
    f.value = v;
    return f;
  }
  static ModbusFault transactionId(uint16_t v) { return withValue(Kind::TransactionId, v); }
  static ModbusFault protocolId(uint16_t v) { return withValue(Kind::ProtocolId, v); }
  static ModbusFault unitId(uint8_t v) { return withValue(Kind::UnitId, v); }
  static ModbusFault lengthField(uint16_t v) { return withValue(Kind::LengthField, v); }
  // At most 251 value bytes fit a frame of 260 bytes.
  static ModbusFault byteCount(uint8_t v) { return withValue(Kind::ByteCount, v); }
  static ModbusFault writeRefused(uint8_t code) {
    ModbusFault f = of(Kind::WriteRefused);
    f.code = code;
    return f;
  }
  static ModbusFault writeEcho(uint16_t v) { return withValue(Kind::WriteEcho, v); }
  static ModbusFault rawReply(std::vector<uint8_t> bytes) {
    ModbusFault f = of(Kind::Raw);
    f.raw = std::move(bytes);
    return f;
  }
  // The same fault, limited to requests with function code `fc`.
  ModbusFault forFunction(uint8_t fc) const {
    ModbusFault f = *this;
    f.function = fc;
    return f;
  }
  // Whether the fault applies to a request with `fc`: its function filter, and writes
  // only for the write faults.
  [[nodiscard]] bool appliesTo(uint8_t fc) const;
  // What it asks of the shared serve loop, for a request that begins with `header`
  // (a raw reply carries the request's transaction id).
  [[nodiscard]] FaultAction action(std::span<const uint8_t> header) const;
};

// The words of `fault …` on the Modbus device's console, numbers decimal or 0x hex.
[[nodiscard]] const std::vector<FaultWord<ModbusFault>>& modbusFaultWords();

// One write the device stored: function 6 or 16, the first register and the values.
struct ModbusWrite {
  uint8_t function = 0;
  uint16_t address = 0;
  std::vector<uint16_t> values;
  bool operator==(const ModbusWrite&) const = default;
};

class ModbusSimulator {
 public:
  enum class Table { Coils, DiscreteInputs, HoldingRegisters, InputRegisters };

  [[nodiscard]] static Result<std::unique_ptr<ModbusSimulator>> start(uint16_t port = 0,
                                                                      const std::string& host = "127.0.0.1");
  ~ModbusSimulator();
  ModbusSimulator(const ModbusSimulator&) = delete;
  ModbusSimulator& operator=(const ModbusSimulator&) = delete;

  [[nodiscard]] uint16_t port() const;

  void setCoil(uint16_t address, bool on);
  void setDiscreteInput(uint16_t address, bool on);
  void setHoldingRegister(uint16_t address, uint16_t value);
  void setInputRegister(uint16_t address, uint16_t value);
  // Writes `text` into registers from `address`, two bytes per register, high byte
  // first; an odd length leaves the last low byte 0. Registers past it keep their value.
  void setString(Table table, uint16_t address, std::string_view text);
  [[nodiscard]] uint16_t holdingRegister(uint16_t address) const;

  // Applies `fault` to the next `count` matching requests, or to all of them with -1
  // (0: none). Replaces any earlier fault.
  void setFault(ModbusFault fault, int count = -1);
  void clearFault();

  // The requests received so far, each as its exact bytes (header and PDU).
  [[nodiscard]] std::vector<std::vector<uint8_t>> requests() const { return log_.frames(); }
  void clearRequests() { log_.clear(); }
  // The writes stored so far, in order (while recording is on); refused ones are not.
  [[nodiscard]] std::vector<ModbusWrite> writes() const EXCLUDES(sync_.mu);
  void clearWrites() EXCLUDES(sync_.mu);
  [[nodiscard]] size_t connectionsAccepted() const;
  [[nodiscard]] size_t connectionsClosed() const;
  // Shuts down every open connection.
  void dropConnections();

  // Waits until `pred` holds, checked after each request and connection end; false
  // when `timeout` passes first.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout);
  bool waitForClosed(size_t count, std::chrono::milliseconds timeout);

  // Called with each request's bytes, in the connection's thread (for the command).
  void setRequestObserver(std::function<void(std::span<const uint8_t>)> observer) {
    log_.setObserver(std::move(observer));
  }
  // Called with each request and its reply (header included), in the connection's
  // thread, just before the reply is sent: when a read was served, and with what (not
  // for raw replies).
  using ReplyObserver = FrameLog::ReplyObserver;
  void setReplyObserver(ReplyObserver observer) { log_.setReplyObserver(std::move(observer)); }
  // Recording of requests is on at start; long runs (the line) turn it off.
  void setRecording(bool on) EXCLUDES(sync_.mu);

  void stop();

 private:
  ModbusSimulator() = default;
  void serve(int fd) EXCLUDES(sync_.mu);
  // The reply to one request with the fault in force.
  FrameAnswer answerFrame(std::span<const uint8_t> request) EXCLUDES(sync_.mu);
  // Builds the normal reply PDU (function code and data) for one request PDU; a write
  // is stored on the way.
  std::vector<uint8_t> answer(std::span<const uint8_t> pdu) EXCLUDES(sync_.mu);
  std::vector<uint8_t> answerWrite(std::span<const uint8_t> pdu) EXCLUDES(sync_.mu);
  // Takes the fault that applies to a request with `function`, counting it down.
  std::optional<ModbusFault> takeFault(uint8_t function) EXCLUDES(sync_.mu);

  DeviceSync sync_;
  std::vector<uint8_t> coils_ GUARDED_BY(sync_.mu) = std::vector<uint8_t>(65536);
  std::vector<uint8_t> discreteInputs_ GUARDED_BY(sync_.mu) = std::vector<uint8_t>(65536);
  std::vector<uint16_t> holding_ GUARDED_BY(sync_.mu) = std::vector<uint16_t>(65536);
  std::vector<uint16_t> input_ GUARDED_BY(sync_.mu) = std::vector<uint16_t>(65536);
  ArmedFault<ModbusFault> fault_ GUARDED_BY(sync_.mu);
  FrameLog log_{sync_};
  std::vector<ModbusWrite> writes_ GUARDED_BY(sync_.mu);
  bool recordWrites_ GUARDED_BY(sync_.mu) = true;
  size_t closed_ GUARDED_BY(sync_.mu) = 0;
  // Last, so that its connection threads end before the state above goes.
  std::unique_ptr<TcpServer> server_;
};

}  // namespace linesim
