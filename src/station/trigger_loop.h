// The polling loop every station runs, written once.
//
// A pass connects what is not connected (the trigger device first, then any further
// link such as a barcode scanner), reads the trigger, hands a rising edge to the
// station's event handler, remembers the level and sleeps the poll interval. A failed
// connect logs, waits 3 seconds and ends the pass; a failed trigger read logs, drops
// the trigger device's connection, waits 3 seconds and ends the pass, keeping the
// remembered level. An exception thrown anywhere in a pass is caught, logged as an error
// naming the station, and followed by a 1-second pause; the loop goes on. What differs between stations is a policy value (poll interval,
// the texts that start their log lines) and the event handler, which decides what the
// loop does after the event (EventOutcome).
//
// With a handshake word on the device the loop writes Busy on a rising edge (the event
// writes the final code) and Ready once the trigger reads low, and makes a failed write again
// on the next pass (station/handshake.h). With a box counter it reads the counter at each
// rising edge; a jump of more than one is logged as an error, counted, and handed to the
// event, which records the boxes missed.
//
// The loop counts connects, trigger reads and rising edges in the metrics, times each
// trigger read, keeps the links' up gauges and marks every completed pass (the health
// check's sign of progress).
//
// With a StopSignal, run() ends at the first pass boundary after a stop is requested, and
// the loop's pauses end at once then; without one it runs for ever and its pauses are
// sleeps on the clock.
//
// Owned and driven by one station thread; not thread-safe. The device, the links'
// functions, the logger, the clock and the metrics must outlive the loop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/metrics.h"
#include "core/stop_signal.h"
#include "log/logger.h"
#include "station/container_event.h"
#include "station/handshake.h"
#include "station/station_context.h"
#include "station/trigger_device.h"

// The texts of a station's log lines that name the station and its trigger device.
struct TriggerLoopTexts {
  std::string who;            // starts every line, e.g. "S7Connector.Start"
  std::string connecting;     // e.g. "正在连接PLC..."
  std::string connectFailed;  // e.g. "连接PLC失败", followed by ": <cause>"
};

// One connection a station makes, with the texts of its connect lines: the trigger
// device's own, or a further device that a pass connects after the trigger device and
// before reading the trigger.
struct StationLink {
  std::string connecting;
  std::string connectFailed;
  std::function<bool()> isConnected;
  std::function<Status()> connect;
  LinkId id = LinkId::Scanner;  // whose metrics its connects count in
};

// Connects `link` once: logs info "<who> <connecting>", connects, counts the attempt
// (and a failure) in the link's metrics and sets its up gauge, and on failure logs
// error "<who> <connectFailed>: <cause>". Returns the connect's result; never sleeps.
[[nodiscard]] Status connectLink(const StationLink& link, std::string_view who, Logger& logger, Metrics& metrics);

// Runs `request` (a device read) and records how long it took as one request of `link`.
template <class Request>
[[nodiscard]] auto timedRequest(Metrics& metrics, LinkId link, Clock& clock, Request&& request) {
  const Clock::MonoTime start = clock.monotonic();
  auto result = std::forward<Request>(request)();
  metrics.link(link).requestDuration.observe(clock.monotonic() - start);
  return result;
}

struct TriggerLoopPolicy {
  std::chrono::nanoseconds pollInterval;
  TriggerLoopTexts texts;
  // Pause after an event that gave up, instead of the poll interval.
  std::chrono::nanoseconds giveUpPause = std::chrono::seconds(1);
};

// What the loop does once a rising edge has been handled.
enum class EventOutcome {
  Done,       // remember the level read, sleep the poll interval
  Reconnect,  // keep the remembered level, drop the trigger connection, wait 3 s
  GiveUp,     // remember the trigger as set, sleep the give-up pause
};

// Pause after a failed connect or a failed read, before the next pass.
inline constexpr std::chrono::seconds kStationRetryPause{3};
// Pause after a pass that ended in an exception.
inline constexpr std::chrono::seconds kStationFaultPause{1};

class TriggerLoop {
 public:
  // Called with the moment the trigger read that saw the rising edge answered.
  using EventHandler = std::function<EventOutcome(const RisingEdge& edge)>;

  TriggerLoop(TriggerDevice& device, std::vector<StationLink> links, EventHandler onRisingEdge,
              TriggerLoopPolicy policy, Logger& logger, Clock& clock, Metrics& metrics, StopSignal* stop = nullptr);
  // The links refer to this object, so it stays where it was made.
  TriggerLoop(const TriggerLoop&) = delete;
  TriggerLoop& operator=(const TriggerLoop&) = delete;

  // One pass of the loop, its pauses included.
  void pollOnce();
  // Passes until the stop is requested (checked before each pass); for ever without one.
  void run();

  [[nodiscard]] const TriggerLoopPolicy& policy() const { return policy_; }

 private:
  // Connects the link when it is down; false (after logging and waiting) when that failed.
  bool ensureConnected(const StationLink& link);
  // pollOnce without marking the pass done.
  void pass();
  // A pause of the loop, cut short by a stop.
  void pause(std::chrono::nanoseconds duration);
  // Reads the box counter at a rising edge; the boxes it shows passing unseen, if any.
  std::optional<MissedBoxes> countBoxes();

  TriggerDevice& device_;
  std::vector<StationLink> links_;  // the trigger device's own link first
  EventHandler onRisingEdge_;
  const TriggerLoopPolicy policy_;
  Logger& logger_;
  Clock& clock_;
  Metrics& metrics_;
  StopSignal* const stop_;
  std::optional<Handshake> handshake_;    // when the device has a handshake word
  std::optional<BoxCounter> boxCounter_;  // when it has a box counter
};

// The event of the stations that read the barcode from device memory: read it, warn
// about an empty one, report a non-empty one with an empty picture URL. A failed read
// is logged; with `rereadAfterFailure` the loop then reconnects and, the trigger still
// being set, reads again; without it the event is over, except after a malformed reply
// (ErrorKind::Malformed: one that disagrees with the read it answers or cannot be
// framed), which is always followed by a reconnect and a new read. The read is timed as a request
// of the trigger device's link and its outcome counted. Every edge becomes one event
// record of `station` (container_event.h): reported, or not sent with the reason. Uses the
// context's logger, clock, report, metrics and events; `context` must outlive the handler.
[[nodiscard]] TriggerLoop::EventHandler memoryBarcodeEvent(BarcodeDevice& device, std::string who, StationKind station,
                                                           bool rereadAfterFailure, const StationContext& context);
