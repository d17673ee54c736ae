// The ways the camera simulator misbehaves on command (see camera_simulator.h). Burst is
// a shared fault (fault.h); the others are the camera's own. Its Silence also takes no
// photo, and its Close answers first.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "linesim/common/fault.h"

namespace linesim {

struct CameraFault {
  enum class Kind {
    None,
    WrongReply,       // answer `text` instead of the reply
    SplitReply,       // the reply in two segments: the first `splitAt` bytes (half when 0)
                      // now, the rest after `delay`, or with the next answer when `delay` is 0
    TrailingBytes,    // `text` right after the reply, in the same segment
    Silence,          // read the command, never answer, take no photo
    CloseAfterReply,  // answer, then close the connection
    Stream,           // instead of answering, send `text` (the reply when empty) again and
                      // again until the connection closes
    Burst,            // answer with the reply `copies` times over, in one segment
    NoFile,           // answer, write no photo
    LateFile,         // answer; write the photo after `delay`, or when
                      // releaseHeldFiles() is called when `delay` is 0
    WrongSubdir,      // write the photo into sub-directory `text` instead
    OldFile,          // give the photo a modification time `age` in the past
  };
  // Copies of a burst unless told: 64 KiB of a four-byte reply.
  static constexpr size_t kBurstCopies = 16384;

  Kind kind = Kind::None;
  std::string text;
  size_t splitAt = 0;
  std::chrono::milliseconds delay{0};
  std::chrono::seconds age{3600};
  size_t copies = kBurstCopies;

  static CameraFault of(Kind kind, std::string text = {}) {
    CameraFault f;
    f.kind = kind;
    f.text = std::move(text);
    return f;
  }
  static CameraFault wrongReply(std::string text) { return of(Kind::WrongReply, std::move(text)); }
  static CameraFault splitReply(size_t at = 0, std::chrono::milliseconds delay = {}) {
    CameraFault f = of(Kind::SplitReply);
    f.splitAt = at;
    f.delay = delay;
    return f;
  }
  static CameraFault trailing(std::string text) { return of(Kind::TrailingBytes, std::move(text)); }
  static CameraFault silence() { return of(Kind::Silence); }
  static CameraFault closeAfterReply() { return of(Kind::CloseAfterReply); }
  static CameraFault stream(std::string text = {}) { return of(Kind::Stream, std::move(text)); }
  static CameraFault burst(size_t copies = kBurstCopies) {
    CameraFault f = of(Kind::Burst);
    f.copies = copies;
    return f;
  }
  static CameraFault noFile() { return of(Kind::NoFile); }
  static CameraFault lateFile(std::chrono::milliseconds delay = {}) {
    CameraFault f = of(Kind::LateFile);
    f.delay = delay;
    return f;
  }
  static CameraFault wrongSubdir(std::string name) { return of(Kind::WrongSubdir, std::move(name)); }
  static CameraFault oldFile(std::chrono::seconds age) {
    CameraFault f = of(Kind::OldFile);
    f.age = age;
    return f;
  }
};

// The words of `fault …` on the camera's console.
[[nodiscard]] const std::vector<FaultWord<CameraFault>>& cameraFaultWords();

}  // namespace linesim
