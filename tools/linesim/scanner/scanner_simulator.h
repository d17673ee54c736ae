// A network barcode scanner on loopback, for tests and commissioning.
//
// It listens for TCP connections (port 0 picks a free one). Every occurrence of the
// trigger command in the bytes a connection sends is answered with the next reply of a
// list, sent exactly as given (a reply without a delimiter is just a text without one);
// when the list is used up, with the fallback reply (an empty fallback answers nothing).
// push() sends bytes to every open connection unprompted, as a scanner in continuous
// mode does. Every byte received is recorded.
//
// It misbehaves on command (ScannerFault): several replies in one segment, one reply
// many times over in one segment, one reply in pieces, silence, a flood of bytes without
// a delimiter, a closed connection. It is
// written on its own and shares no code with the service's scanner client.
//
// Thread-safe: connections are served on CommandServer threads; tests change the replies and
// faults at any time. stop() (or the destructor) closes connections and joins threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "linesim/common/command_server.h"
#include "linesim/common/device_sync.h"
#include "linesim/common/fault.h"

namespace linesim {

// Silence (no reply), Close and Burst are shared faults (fault.h); the others are the
// scanner's own.
struct ScannerFault {
  enum class Kind {
    None,
    Batch,    // answer with the next `count` replies joined into one segment
    Pieces,   // send the reply in pieces of `pieceBytes` bytes, `delay` apart
    Silence,  // take the command, answer nothing
    Flood,    // instead of answering, send `floodBytes` bytes of `text` ("x" when empty),
              // or, with 0, send it until the connection closes
    Close,    // close the connection instead of answering
    Burst,    // answer with the next reply `count` times over, in one segment
  };
  Kind kind = Kind::None;
  size_t count = 2;
  size_t pieceBytes = 1;
  std::chrono::milliseconds delay{0};
  size_t floodBytes = 0;
  std::string text;

  static ScannerFault batch(size_t replies) {
    ScannerFault f = of(Kind::Batch);
    f.count = replies;
    return f;
  }
  static ScannerFault burst(size_t copies) {
    ScannerFault f = of(Kind::Burst);
    f.count = copies;
    return f;
  }
  static ScannerFault pieces(size_t bytes, std::chrono::milliseconds delay = {}) {
    ScannerFault f = of(Kind::Pieces);
    f.pieceBytes = bytes == 0 ? 1 : bytes;
    f.delay = delay;
    return f;
  }
  static ScannerFault of(Kind kind) {
    ScannerFault f;
    f.kind = kind;
    return f;
  }
  static ScannerFault silence() { return of(Kind::Silence); }
  static ScannerFault flood(size_t bytes = 0, std::string text = {}) {
    ScannerFault f = of(Kind::Flood);
    f.floodBytes = bytes;
    f.text = std::move(text);
    return f;
  }
  static ScannerFault close() { return of(Kind::Close); }
};

// The words of `fault …` on the scanner's console.
[[nodiscard]] const std::vector<FaultWord<ScannerFault>>& scannerFaultWords();

class ScannerSimulator {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string command = "T";  // empty: replies only by push()
    std::vector<std::string> replies;
    std::string fallbackReply = "NoRead$";
  };

  [[nodiscard]] static Result<std::unique_ptr<ScannerSimulator>> start(Options options);
  ~ScannerSimulator();
  ScannerSimulator(const ScannerSimulator&) = delete;
  ScannerSimulator& operator=(const ScannerSimulator&) = delete;

  [[nodiscard]] uint16_t port() const { return server_->port(); }

  // Replaces the list of replies still to give; addReply() appends one.
  void setReplies(std::vector<std::string> replies) EXCLUDES(sync_.mu);
  void addReply(std::string reply) EXCLUDES(sync_.mu);
  void setFallbackReply(std::string reply) EXCLUDES(sync_.mu);
  // Applies `fault` to the next `count` commands, or to all with -1; replaces an earlier one.
  void setFault(ScannerFault fault, int count = -1) EXCLUDES(sync_.mu);
  void clearFault() { setFault(ScannerFault{}, 0); }

  // Sends `bytes` to every open connection now.
  void push(const std::string& bytes);
  // Closes every open connection.
  void dropConnections() { server_->dropConnections(); }

  // Every byte received so far, all connections together.
  [[nodiscard]] std::string received() const { return server_->received(); }
  void clearReceived() { server_->clearReceived(); }
  // Commands recognised so far.
  [[nodiscard]] size_t commandCount() const EXCLUDES(sync_.mu);
  [[nodiscard]] size_t connectionsAccepted() const { return server_->connectionsAccepted(); }
  [[nodiscard]] size_t connectionsOpen() const { return server_->connectionsOpen(); }
  [[nodiscard]] size_t connectionsClosed() const { return server_->connectionsClosed(); }

  // Receives one human-readable line per event (for the command-line tool).
  void setEventLog(std::function<void(const std::string& line)> log) { server_->setEventLog(std::move(log)); }

  // Waits until `pred` holds, re-checked after every event and at least every 10 ms;
  // false after `timeout`.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    return sync_.waitFor(pred, timeout);
  }

  void stop();

 private:
  struct Answer;

  explicit ScannerSimulator(Options options);
  // The answer to one command: the fault in force and the replies it uses; logged.
  Answer nextAnswer() EXCLUDES(sync_.mu);
  // Counts the command and takes the fault and replies it uses.
  Answer takeAnswer() REQUIRES(sync_.mu);
  // Sends an answer on one connection; false when the connection is to be closed.
  bool deliver(Link& link, const Answer& answer);

  const Options options_;
  DeviceSync sync_;
  std::deque<std::string> replies_ GUARDED_BY(sync_.mu);
  std::string fallback_ GUARDED_BY(sync_.mu);
  ArmedFault<ScannerFault> fault_ GUARDED_BY(sync_.mu);
  size_t commands_ GUARDED_BY(sync_.mu) = 0;
  // Last, so that its connection threads end before the state above goes.
  std::unique_ptr<CommandServer> server_;
};

}  // namespace linesim
