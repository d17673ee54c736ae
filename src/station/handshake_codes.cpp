/*
 * Turns a box's event record into the code written to the PLC's handshake word, and a code back
 * into log text. The report's outcome picks the base code and a missing photo sets one extra bit,
 * so both directions split the value at kNoPhotoFlag.
 */
#include "station/handshake_codes.h"

#include <fmt/format.h>

uint16_t finalCode(const EventRecord& record, bool cameraOn, bool refusedByWms) {
  HandshakeCode code = HandshakeCode::NotDelivered;
  switch (record.wms) {
    case WmsOutcome::Delivered: code = HandshakeCode::Delivered; break;
    case WmsOutcome::NotSent: code = HandshakeCode::NoRead; break;
    // refusedByWms counts only here; a delivered or unsent report ignores it.
    default: code = refusedByWms ? HandshakeCode::Refused : HandshakeCode::NotDelivered; break;
  }
  const bool noPhoto = cameraOn && record.shot != ShotOutcome::Taken;
  // Delivered without a photo gives 2 | 16 = 18.
  return static_cast<uint16_t>(static_cast<uint16_t>(code) | (noPhoto ? kNoPhotoFlag : 0));
}

bool stationCameraOn(const Config& config, StationKind kind) {
  return kind == StationKind::Scanner && config.Scanner.EnableCamera;
}

std::string handshakeCodeText(uint16_t code) {
  const char* name = nullptr;
  switch (static_cast<HandshakeCode>(code & ~kNoPhotoFlag)) {
    case HandshakeCode::Ready: name = "ready"; break;
    case HandshakeCode::Busy: name = "busy"; break;
    case HandshakeCode::Delivered: name = "delivered"; break;
    case HandshakeCode::NoRead: name = "no read"; break;
    case HandshakeCode::Refused: name = "refused"; break;
    case HandshakeCode::NotDelivered: name = "not delivered"; break;
  }
  // The flag is valid only on a final code: 18 reads "delivered, no photo", but 17 (busy plus
  // flag) reads "code 17".
  if (name == nullptr || ((code & kNoPhotoFlag) != 0 && !isFinalCode(code))) return fmt::format("code {}", code);
  return (code & kNoPhotoFlag) != 0 ? fmt::format("{}, no photo", name) : std::string(name);
}
