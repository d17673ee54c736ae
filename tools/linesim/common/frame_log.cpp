/*
 * Changes the settings and copies out the recorded frames under the simulator's lock, so
 * connection threads and other threads can use one log at once.
 */
#include "linesim/common/frame_log.h"

#include <utility>

namespace linesim {

void FrameLog::setObserver(FrameObserver observer) {
  MutexLock lock(sync_.mu);
  observer_ = std::move(observer);
}

void FrameLog::setReplyObserver(ReplyObserver observer) {
  MutexLock lock(sync_.mu);
  replyObserver_ = std::move(observer);
}

void FrameLog::setRecording(bool on) {
  MutexLock lock(sync_.mu);
  recording_ = on;
}

std::vector<std::vector<uint8_t>> FrameLog::frames() const {
  MutexLock lock(sync_.mu);
  return frames_;
}

void FrameLog::clear() {
  MutexLock lock(sync_.mu);
  frames_.clear();
}

FrameLog::Observers FrameLog::record(const std::vector<uint8_t>& frame) {
  sync_.mu.assertHeld();
  if (recording_) frames_.push_back(frame);
  // Returned as copies, so a setter called after the lock is released cannot replace a function
  // while it runs.
  return Observers{observer_, replyObserver_};
}

}  // namespace linesim
