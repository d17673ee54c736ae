// The handshake word as the line's PLC program reads it: the codes the station writes
// there and their names on the line's console. The PLC side keeps its own copy of the
// table, as a real PLC program would, apart from the service's code.
//
// The station writes 1 (busy) when it sees the trigger rise, then one final code, and 0
// (ready) once it sees the trigger low again. A final code may carry the no-photo flag.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace linesim::plc {

inline constexpr uint16_t kReady = 0;
inline constexpr uint16_t kBusy = 1;
inline constexpr uint16_t kDelivered = 2;     // the WMS has the report
inline constexpr uint16_t kNoRead = 3;        // no usable barcode
inline constexpr uint16_t kRefused = 4;       // the WMS refused the report
inline constexpr uint16_t kNotDelivered = 5;  // kept for later delivery
// Added to a final code: the station's camera is on and took no photo of the box.
inline constexpr uint16_t kNoPhoto = 0x10;

// The code without the no-photo flag.
[[nodiscard]] constexpr uint16_t outcome(uint16_t code) { return static_cast<uint16_t>(code & ~kNoPhoto); }
// The PLC program may lower the trigger once it reads a final code.
[[nodiscard]] constexpr bool isFinal(uint16_t code) { return outcome(code) >= kDelivered; }

// "code 2 delivered", "code 19 no read, no photo", "code 9 unknown".
[[nodiscard]] inline std::string codeText(uint16_t code) {
  const char* name = "unknown";
  switch (outcome(code)) {
    case kReady: name = "ready"; break;
    case kBusy: name = "busy"; break;
    case kDelivered: name = "delivered"; break;
    case kNoRead: name = "no read"; break;
    case kRefused: name = "refused"; break;
    case kNotDelivered: name = "not delivered"; break;
    default: break;
  }
  return fmt::format("code {} {}{}", code, name, (code & kNoPhoto) != 0 ? ", no photo" : "");
}

}  // namespace linesim::plc
