// The "scanner" station: takes its trigger from a Modbus TCP device and its barcode from
// a network barcode scanner, keeps only barcodes the optional pattern finds a match in,
// optionally has the camera photograph the container, and reports both.
//
// ScannerConnector is the trigger loop with the Modbus side of a ScannerClient as the
// trigger device and the scanner as a further link, so a pass connects Modbus first,
// then the scanner, and reads the trigger only when both are up. Its event makes up to
// `scanner.max_retry` read attempts (1 s apart after a failed one, reconnecting the
// scanner in between; at once after a mismatch) and gives up when the last one fails.
// Every edge becomes one event record (container_event.h). Polls every
// `scanner.read_millis` (at least 100 ms). create() fails when the barcode
// pattern does not compile; Start runs the loop until the stop.
//
// A station is driven by one thread; `context` must outlive it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "station/scanner_device.h"
#include "station/station.h"
#include "station/trigger_loop.h"

namespace re2 {
class RE2;
}

// The pause after a failed read attempt, before the next one.
inline constexpr std::chrono::seconds kScannerAttemptPause{1};

// The longest barcode read of a rising edge: every attempt (scanner.max_retry, taken as
// 0..one day) exchanging to the limit, connecting the scanner again and pausing.
[[nodiscard]] std::chrono::nanoseconds longestScannerBarcodeRead(const ScannerConfig& config,
                                                                 const ScannerOptions& options = {});

class ScannerConnector final : public IPlcConnector {
 public:
  // Compiles `scanner.barcode_regex` (when not empty) and logs it. Error: the pattern
  // compiler's message when it does not compile.
  [[nodiscard]] static Result<std::unique_ptr<ScannerConnector>> create(const StationContext& context,
                                                                        ScannerOptions options = {});

  ~ScannerConnector() override;
  // The loop's event refers to this object, so it stays where it was made.
  ScannerConnector(const ScannerConnector&) = delete;
  ScannerConnector& operator=(const ScannerConnector&) = delete;

  // One pass: connect what is down, read the trigger, handle a rising edge, sleep.
  void pollOnce() { loop_.pollOnce(); }

  void Start() override;

  [[nodiscard]] ScannerClient& client() { return *client_; }
  [[nodiscard]] std::chrono::nanoseconds pollInterval() const { return loop_.policy().pollInterval; }

 private:
  ScannerConnector(const StationContext& context, ScannerOptions options, std::unique_ptr<re2::RE2> pattern);
  // The trigger event; GiveUp when the last attempt failed or did not match.
  EventOutcome onTrigger(const RisingEdge& edge);
  // Takes the photo (noting it in `event`) and returns the picture URL, empty when there is none.
  std::string pictureUrl(ContainerEvent& event);
  // The scanner link of this station's client, logging connects with these texts.
  StationLink scannerLink(std::string connecting, std::string connectFailed);

  const StationContext& context_;
  std::unique_ptr<ScannerClient> client_;
  std::unique_ptr<re2::RE2> pattern_;  // null: every reply is accepted
  // The scanner link as the event reconnects it between two read attempts.
  StationLink reconnect_;
  TriggerLoop loop_;
};

// `scanner.barcode_regex` compiled the way the station uses it (RE2 syntax, UTF-8); null
// for an empty pattern. Error (Config): the pattern compiler's message, e.g.
// "missing ): ^(\d+$".
[[nodiscard]] Result<std::unique_ptr<re2::RE2>> compileBarcodePattern(const std::string& regex);
