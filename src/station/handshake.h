// The station's side of the handshake with the PLC program, and the box counter check.
//
// Handshake keeps the code the PLC's handshake word should hold and writes it through the
// trigger device: Busy on a rising edge, the box's final code once the station knows it,
// Ready once the trigger is read low again (and at start). A write that fails is logged,
// counted and made again on every later pass until one succeeds or a newer code replaces
// it, so a final code stays wanted until the trigger falls. It never waits or retries
// within a pass: a failed write costs the pass nothing but its own request.
//
// BoxCounter follows the PLC's count of boxes from one rising edge to the next: a step of
// one is the next box, a larger step forward means boxes passed unseen.
//
// Both are owned and driven by one station thread; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/config.h"
#include "core/metrics.h"
#include "log/logger.h"
#include "station/handshake_codes.h"
#include "station/trigger_device.h"

// PLC requests a rising edge adds to the pass: Busy and the final code with the handshake
// on, the box counter read with the counter on.
[[nodiscard]] int64_t plcRequestsPerEdge(const Config& config);

class Handshake {
 public:
  // `who` starts the log lines. The device, logger, clock and metrics must outlive it.
  Handshake(TriggerDevice& device, std::string who, Logger& logger, Clock& clock, Metrics& metrics);

  // The trigger rose; the pass saw it at `edge`. Writes Busy.
  void risingEdge(Clock::MonoTime edge);
  // The box's final code is known: writes it. True when it is in the PLC now.
  bool finalCode(uint16_t code);
  // A pass read the trigger at `level` and saw no rising edge: a low trigger wants Ready;
  // a code whose write failed earlier is written again.
  void follow(bool level);

  // The code the PLC's word should hold, and whether it still has to be written.
  [[nodiscard]] uint16_t wanted() const { return wanted_; }
  [[nodiscard]] bool pending() const { return pending_; }

 private:
  // Writes wanted_; clears pending_ on success. True when written.
  bool write();

  TriggerDevice& device_;
  const std::string who_;
  Logger& logger_;
  Clock& clock_;
  Metrics& metrics_;
  uint16_t wanted_ = static_cast<uint16_t>(HandshakeCode::Ready);
  // Ready is written on the first pass that reads the trigger low: the word may still hold
  // the code of a box from before a restart.
  bool pending_ = true;
  // The write of wanted_ failed at least once (logged once, the retries only counted).
  bool failedBefore_ = false;
  // The rising edge whose final code is not in the PLC yet, for the edge-to-code time.
  std::optional<Clock::MonoTime> edge_;
};

// Logs at a station's start where its handshake word and box counter are, when it has
// them, and warns about an ack function code other than 6 or 16 (written as 6).
void logPlcHandshakeSettings(const Config& config, std::string_view who, Logger& logger);

// Boxes the PLC counted between two rising edges that the station did not see.
struct MissedBoxes {
  uint16_t before = 0;  // the counter at the rising edge before
  uint16_t after = 0;   // the counter at this one
  uint32_t missed = 0;  // boxes in between
};

class BoxCounter {
 public:
  // The counter read on a pass that read the trigger set; `risingEdge` when that was a new
  // box. The count runs modulo 65536. At a rising edge a step of one is this box and each
  // further step a box skipped; on a pass where the trigger only stayed set, every step is a
  // box whose trigger rose before the last one's fell, so it showed no edge. No step (the same
  // box seen again) gives nothing; a step back of up to half the range, or a reading of 0 or 1
  // that is not the next count, is a restarted counter and starts the count again.
  [[nodiscard]] std::optional<MissedBoxes> observe(uint16_t value, bool risingEdge = true);
  // The counter could not be read: the next reading starts the count again, so the box of
  // this edge is not taken for a missed one.
  void forget() { last_.reset(); }

 private:
  std::optional<uint16_t> last_;
};
