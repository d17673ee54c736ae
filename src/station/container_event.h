// The event record of one container, as a station fills it while it handles a rising edge.
//
// The station notes the barcode, the photo and what the WMS side made of the report, and
// runs every wait on a device, the camera or a pause through waited(), so the record can
// tell the station's own share of the latency (trigger to the report's end) from the time
// it spent waiting. With the PLC handshake on, finish() first writes the box's final code
// (station/handshake_codes.h) and notes it in the record. An edge whose box counter showed
// boxes passing unseen writes a "missed" record of them when it is made. finish() hands the record to the context's EventLog, which never fails
// the station (it logs its own errors); without an EventLog nothing is written.
//
// Made and used by one station thread for one rising edge; the context must outlive it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/clock.h"
#include "core/config.h"
#include "events/event_record.h"
#include "station/handshake.h"
#include "station/station_context.h"

// When the trigger read that saw a rising edge answered, and what the loop learnt with it.
struct RisingEdge {
  Clock::WallTime wall;  // for the record's trigger time
  Clock::MonoTime mono;  // for its durations
  // The station's handshake with the PLC, when it has one: finish() writes the final code.
  Handshake* handshake = nullptr;
  // Boxes the PLC's box counter counted before this one that the station never saw.
  std::optional<MissedBoxes> missed = std::nullopt;
};

class ContainerEvent {
 public:
  ContainerEvent(const StationContext& context, StationKind station, const RisingEdge& edge);

  // Runs `wait` (a barcode read, a reconnect or pause between reads, the camera) and counts
  // its time as waiting; returns what it returns.
  template <class Wait>
  decltype(auto) waited(Wait&& wait) {
    const Clock::MonoTime start = context_.clock.monotonic();
    if constexpr (std::is_void_v<std::invoke_result_t<Wait>>) {
      std::forward<Wait>(wait)();
      waited_ += context_.clock.monotonic() - start;
    } else {
      auto result = std::forward<Wait>(wait)();
      waited_ += context_.clock.monotonic() - start;
      return result;
    }
  }

  // The station's camera took `photo` (relative to the archive), or failed with `cause`.
  void photoTaken(std::string photo);
  void photoFailed(std::string cause);

  // Hands the barcode to the WMS side (the context's report) and notes what became of it;
  // the report's own time counts as waiting.
  void report(std::string_view barcode, std::string_view pictureUrl);
  // The edge ends without a report: `detail` says why (`barcode` as read, if any).
  void notSent(std::string_view barcode, std::string detail);
  // The station reads the box again while its trigger stays set: this edge's end is not the
  // box's outcome, so no final code is written for it.
  void readAgain() { readAgain_ = true; }

  // With the handshake on, writes the box's final code (unless it is read again) and notes
  // it in the record; then writes the record (latency up to now). Once, at the end of the
  // edge's handling.
  void finish();

  [[nodiscard]] const EventRecord& record() const { return record_; }

 private:
  const StationContext& context_;
  const StationKind station_;
  const RisingEdge edge_;
  EventRecord record_;
  bool refusedByWms_ = false;
  bool readAgain_ = false;
  std::chrono::nanoseconds waited_{0};
};
