// The serving loop of a device that answers framed binary requests (the S7 PLC, the
// Modbus device), one connection at a time: it reads one frame, records it, has the
// device answer it, carries out the shared part of the fault in force (fault.h) and
// sends the reply.
//
// The device gives the two things that differ: how long the frame at the start of the
// bytes received is, and the answer to one frame (its own faults applied, and the shared
// fault's action). A request split over several segments, and several requests in one
// segment, are both served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "linesim/common/device_sync.h"
#include "linesim/common/fault.h"
#include "linesim/common/frame_log.h"

namespace linesim {

// A device's answer to one frame: the reply (none: nothing to send) and what the shared
// part of the fault in force does to it.
struct FrameAnswer {
  std::optional<std::vector<uint8_t>> reply;
  FaultAction fault;
};

struct FrameDevice {
  // The length of the frame that `pending` begins with: 0 while its header is not all
  // in, none when the bytes cannot be a frame (the connection is then closed).
  std::function<std::optional<size_t>(std::span<const uint8_t> pending)> frameLength;
  // The answer to one frame. A device may leave the reply out when the fault sends none
  // (and then stores nothing a write asked for).
  std::function<FrameAnswer(std::span<const uint8_t> frame)> answer;
  // Sends a reply the device built (an S7 PLC sends keep-alives ahead of it); false when
  // the connection broke. Empty: the reply alone. Raw replies go out as they are.
  std::function<bool(int fd, std::span<const uint8_t> reply)> send;
};

// Serves one connection until the peer closes it, a read or write fails, the fault
// closes it, or a delay is cut short by the device stopping. Each frame is recorded in
// `log` (under `sync`'s lock) and shown to its frame observer; the reply observer sees
// each reply the device built, as sent (not raw replies).
void serveFrames(int fd, DeviceSync& sync, FrameLog& log, const FrameDevice& device);

}  // namespace linesim
