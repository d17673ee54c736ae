// The codes a station writes to the PLC's handshake word, the one table of them.
//
// The station writes Busy as soon as it sees the trigger's rising edge, one final code once
// the box's outcome is known, and Ready when it sees the trigger low again. The PLC program
// holds the trigger until it reads a final code (2 or more), lowers it, and may divert the box
// on anything but Delivered. kNoPhotoFlag is added to a final code when the station's camera
// is on and no photo of the box was archived. docs/stations.md tells PLC programmers the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "events/event_record.h"

enum class HandshakeCode : uint16_t {
  Ready = 0,         // waiting for the next box
  Busy = 1,          // the rising edge was seen, the box is being handled
  Delivered = 2,     // the WMS took the report
  NoRead = 3,        // no barcode: the read failed, was empty, or the pattern refused it
  Refused = 4,       // the WMS answered and refused the report (a business refusal)
  NotDelivered = 5,  // not delivered yet: journaled for redelivery, or held in memory
};

// Added to a final code when the camera is on and no photo was taken.
inline constexpr uint16_t kNoPhotoFlag = 0x10;

// Whether `code` (as written, flag included) is a final code: the PLC may lower the trigger.
[[nodiscard]] constexpr bool isFinalCode(uint16_t code) {
  return (code & ~kNoPhotoFlag) >= static_cast<uint16_t>(HandshakeCode::Delivered);
}

// The final code of a container's record: from what became of its report, plus kNoPhotoFlag
// when `cameraOn` and the record holds no photo.
[[nodiscard]] uint16_t finalCode(const EventRecord& record, bool cameraOn, bool refusedByWms);

// Whether the station of `kind` has its camera on in `config`.
[[nodiscard]] bool stationCameraOn(const Config& config, StationKind kind);

// "ready", "busy", "delivered", "no read", "refused", "not delivered" and ", no photo" for the
// flag, for log lines; "code N" for a value outside the table.
[[nodiscard]] std::string handshakeCodeText(uint16_t code);
