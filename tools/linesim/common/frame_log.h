// What a binary-protocol simulator (S7 PLC, Modbus device) keeps of the frames it
// receives: each frame byte for byte while recording is on, and the observers that see
// each frame and each reply built for one.
//
// Its state is guarded by the owning simulator's DeviceSync: record() runs under that
// lock, inside the simulator's own bookkeeping of a frame, and hands back the observers
// to call after the lock is released. (The analysis cannot tell that the owner's sync_
// and this one's are the same object, so record() asserts the lock instead of
// requiring it.)
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/mutex.h"
#include "linesim/common/device_sync.h"

namespace linesim {

class FrameLog {
 public:
  using FrameObserver = std::function<void(std::span<const uint8_t> frame)>;
  using ReplyObserver = std::function<void(std::span<const uint8_t> request, std::span<const uint8_t> reply)>;
  // The observers in force when a frame came in.
  struct Observers {
    FrameObserver frame;
    ReplyObserver reply;
  };

  explicit FrameLog(DeviceSync& sync) : sync_(sync) {}

  void setObserver(FrameObserver observer) EXCLUDES(sync_.mu);
  void setReplyObserver(ReplyObserver observer) EXCLUDES(sync_.mu);
  // Recording is on at start; long runs (the commands, the line, benchmarks) turn it off.
  void setRecording(bool on) EXCLUDES(sync_.mu);
  [[nodiscard]] std::vector<std::vector<uint8_t>> frames() const EXCLUDES(sync_.mu);
  void clear() EXCLUDES(sync_.mu);

  // Keeps `frame` when recording; returns the observers to call without the lock. The
  // caller holds the owning simulator's lock.
  [[nodiscard]] Observers record(const std::vector<uint8_t>& frame);

 private:
  DeviceSync& sync_;
  FrameObserver observer_ GUARDED_BY(sync_.mu);
  ReplyObserver replyObserver_ GUARDED_BY(sync_.mu);
  std::vector<std::vector<uint8_t>> frames_ GUARDED_BY(sync_.mu);
  bool recording_ GUARDED_BY(sync_.mu) = true;
};

}  // namespace linesim
