// An S7 PLC on loopback: answers the ISO-on-TCP connection request, the communication
// set-up, single-item data-block reads from data blocks that tests or a person set, and
// single-item data-block writes into them (each write is recorded).
//
// It is written from the device's side of the link on its own and shares no code with
// the service's client. It misbehaves on command: a chosen negotiated PDU, a forced item
// return code, keep-alives before each reply, a stall (requests read, never answered),
// a chosen COTP type in the connection confirm, a chosen data length in read replies
// (more or fewer bytes than were asked for), a forced item return code for writes
// (a refused write stores nothing), scripted raw replies (garbage, short or
// long telegrams, a close in the middle) and dropped connections. Every telegram it
// receives is recorded byte for byte.
//
// Thread-safe: each connection runs in a thread of the underlying TcpServer; stop() (or
// the destructor) closes every connection and joins all threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "linesim/common/device_sync.h"
#include "linesim/common/frame_log.h"
#include "linesim/common/frame_server.h"
#include "linesim/common/tcp_server.h"

namespace linesim {

// One write request the PLC answered: where, what, and the item return code it gave
// (0xFF: stored).
struct S7Write {
  uint16_t db = 0;
  size_t start = 0;
  std::vector<uint8_t> bytes;
  uint8_t returnCode = 0xFF;
  bool operator==(const S7Write&) const = default;
};

class S7PlcSimulator {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0 picks a free port
  };

  [[nodiscard]] static Result<std::unique_ptr<S7PlcSimulator>> start(Options options);
  [[nodiscard]] static Result<std::unique_ptr<S7PlcSimulator>> start() { return start(Options{}); }
  ~S7PlcSimulator();
  S7PlcSimulator(const S7PlcSimulator&) = delete;
  S7PlcSimulator& operator=(const S7PlcSimulator&) = delete;

  [[nodiscard]] uint16_t port() const { return server_->port(); }

  // Data blocks. A block exists once created or written; writes grow it as needed.
  // Reads of a missing block answer 0x0A (item not available), reads past its end 0x05.
  void addDataBlock(uint16_t db, size_t size);
  void setBytes(uint16_t db, size_t offset, std::span<const uint8_t> bytes);
  void setBit(uint16_t db, size_t byteOffset, unsigned bit, bool value);
  // Writes the text's bytes as they stand, without a terminating zero.
  void setString(uint16_t db, size_t offset, std::string_view text);
  // Reads back; bytes outside the block read as 0.
  [[nodiscard]] std::vector<uint8_t> bytes(uint16_t db, size_t offset, size_t count) const;

  // Behaviour.
  void setPduLength(uint16_t pdu);                  // answered to every set-up (480)
  void setReturnCode(std::optional<uint8_t> code);  // forced item return code for reads
  // Forced item return code for writes; a write answered with anything but 0xFF is not
  // stored. Nothing: the PLC's own (0x0A no such block, 0x05 past its end, 0x07 length).
  void setWriteReturnCode(std::optional<uint8_t> code);
  void setKeepAlives(int count);          // keep-alive TPKTs before each reply
  void setStall(bool stall);              // read requests, never answer (the shared NoReply)
  void setConfirmType(uint8_t cotpType);  // COTP type of the connection confirm (0xD0)
  // Answers every served read with `bytes` data bytes (the block's, zeros past its end),
  // whatever count was asked, the item length and the PDU lengths saying so: a
  // well-framed reply to another read. Nothing: answer the count asked for.
  void setReadLength(std::optional<size_t> bytes);
  // The next telegram received is answered with exactly `reply` instead (the shared Raw
  // fault; nothing it asks for is done); with `closeAfter` the connection is closed
  // right after it.
  void queueRawReply(std::vector<uint8_t> reply, bool closeAfter = false);
  // Shuts down every open connection.
  void dropConnections();
  // Called with each received telegram, in its connection's thread.
  void setObserver(std::function<void(std::span<const uint8_t>)> observer) { log_.setObserver(std::move(observer)); }
  // Called with each request and the reply built for it, in its connection's thread, just
  // before the reply is sent (not for raw replies): when a read was served, and with what.
  using ReplyObserver = FrameLog::ReplyObserver;
  void setReplyObserver(ReplyObserver observer) { log_.setReplyObserver(std::move(observer)); }

  // Record. Recording is on at start; long runs (the command, benchmarks) turn it off.
  void setRecording(bool on) EXCLUDES(sync_.mu);
  [[nodiscard]] std::vector<std::vector<uint8_t>> received() const { return log_.frames(); }
  void clearReceived() { log_.clear(); }
  // Every write request answered, in order, stored or refused.
  [[nodiscard]] std::vector<S7Write> writes() const EXCLUDES(sync_.mu);
  void clearWrites() EXCLUDES(sync_.mu);
  [[nodiscard]] size_t acceptedCount() const { return server_->acceptedCount(); }
  [[nodiscard]] size_t openConnections() const;
  // Waits until exactly `count` connections are open; false when `bound` passes first.
  [[nodiscard]] bool waitForOpenConnections(size_t count, std::chrono::milliseconds bound) const;

  void stop();

 private:
  S7PlcSimulator() = default;
  void serve(int fd) EXCLUDES(sync_.mu);
  // The answer to one telegram with the faults in force.
  FrameAnswer answerFrame(std::span<const uint8_t> telegram) EXCLUDES(sync_.mu);
  // Sends the keep-alives asked for, then `reply`.
  bool sendReply(int fd, std::span<const uint8_t> reply) EXCLUDES(sync_.mu);
  // The reply to one telegram, or nothing to send.
  [[nodiscard]] std::optional<std::vector<uint8_t>> answer(std::span<const uint8_t> telegram) EXCLUDES(sync_.mu);
  [[nodiscard]] std::vector<uint8_t> readReply(std::span<const uint8_t> request) EXCLUDES(sync_.mu);
  [[nodiscard]] std::vector<uint8_t> writeReply(std::span<const uint8_t> request) EXCLUDES(sync_.mu);

  struct RawReply {
    std::vector<uint8_t> bytes;
    bool closeAfter;
  };

  DeviceSync sync_;
  std::map<uint16_t, std::vector<uint8_t>> blocks_ GUARDED_BY(sync_.mu);
  uint16_t pdu_ GUARDED_BY(sync_.mu) = 480;
  std::optional<uint8_t> returnCode_ GUARDED_BY(sync_.mu);
  std::optional<uint8_t> writeReturnCode_ GUARDED_BY(sync_.mu);
  std::vector<S7Write> writes_ GUARDED_BY(sync_.mu);
  bool recordWrites_ GUARDED_BY(sync_.mu) = true;
  int keepAlives_ GUARDED_BY(sync_.mu) = 0;
  bool stall_ GUARDED_BY(sync_.mu) = false;
  uint8_t confirmType_ GUARDED_BY(sync_.mu) = 0xD0;
  std::optional<size_t> readLength_ GUARDED_BY(sync_.mu);
  std::deque<RawReply> rawReplies_ GUARDED_BY(sync_.mu);
  FrameLog log_{sync_};
  size_t open_ GUARDED_BY(sync_.mu) = 0;

  std::unique_ptr<TcpServer> server_;
};

}  // namespace linesim
