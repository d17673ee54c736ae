// A whole simulated line: the devices a service configuration names (S7 PLC or Modbus
// device, barcode scanner, camera) and its WMS, played in this process on their loopback
// addresses, with a box arriving every interval. For `linesim line` and end-to-end tests.
//
// Each box gets a unique barcode, written where the station reads it (or queued at the
// scanner) before its trigger rises; the trigger is held for two poll intervals (less
// when the interval is short, or as told) and dropped. With a box counter configured, the
// line counts the box there as it raises the trigger. With a handshake configured (an ack
// byte or register), the line plays the PLC program's side of it: the trigger stays up
// until the station writes a final code (2 or more once the no-photo flag 0x10 is masked),
// or until a bound passes ("no answer"); then it drops, and the next box waits for the
// station to write 0 again (bounded as well). Every report the WMS receives is matched to
// its box. Times: latency runs from raising the trigger to the WMS having the report's
// body; the station's own share from the first trigger read that was answered "set" to
// the same receipt, so it leaves out the wait for the next poll.
//
// Threads: run() on one thread; stop() from any thread (a signal thread): the first call
// stops new boxes and waits a bounded time for outstanding reports, a second call ends the
// wait. Errors of start(): the plan's (line_plan.h), or a device that cannot listen
// ("s7 PLC on 127.0.0.1:1102: listen ...: Address already in use").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/error.h"

namespace linesim {

struct LineOptions {
  Config config;
  std::chrono::milliseconds every{3000};
  std::optional<size_t> boxes;  // none: until stop()
  // How long to wait for the station's first trigger read before the first box; none:
  // until stop().
  std::optional<std::chrono::milliseconds> stationWait;
  // How long each trigger stays up (with the handshake: at least); none: two poll
  // intervals, less when `every` is short.
  std::optional<std::chrono::milliseconds> hold;
  // With the handshake: how long the trigger waits for a final code; none: the plan's bound.
  std::optional<std::chrono::milliseconds> answerWait;
  // Receives each console line (without line feed); null: standard output.
  std::function<void(const std::string&)> print;
};

struct LineBox {
  std::string barcode;
  std::chrono::system_clock::time_point raised;
  size_t reports = 0;            // WMS requests carrying this barcode
  std::string pictureUrl;        // of the first report
  bool pictureArchived = false;  // the URL names a file under camera.data_dir
  std::optional<double> latencyMs, ownShareMs;
  // With the handshake: the final code the station wrote, as written; none: no answer.
  std::optional<uint16_t> code;
};

// With the handshake: the boxes by the final code they got. The PLC program diverts every
// box not answered "delivered" (no answer included).
struct HandshakeCounts {
  size_t delivered = 0, noRead = 0, refused = 0, notDelivered = 0, unknownCode = 0, noAnswer = 0;
  size_t diverted = 0, noPhoto = 0;  // noPhoto: final codes with the no-photo flag
};

struct LineSummary {
  std::vector<LineBox> boxes;
  size_t reports = 0, missing = 0, duplicated = 0, unexpected = 0, withoutPicture = 0;
  std::optional<double> latencyP50, latencyP99, ownP50, ownP99;  // milliseconds
  std::optional<HandshakeCounts> handshake;                      // none: no handshake
  // No box played, or reports missing, duplicated, of unknown barcodes, or (camera on)
  // without a picture, or (handshake) a box the station did not answer.
  [[nodiscard]] bool failed() const {
    return boxes.empty() || missing + duplicated + unexpected + withoutPicture > 0 ||
           (handshake && handshake->noAnswer > 0);
  }
};

class Line {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Line>> start(LineOptions options);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Plays the boxes and returns the summary (also printed).
  LineSummary run();
  void stop();

 private:
  struct State;
  explicit Line(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace linesim
