/*
 * Serves one connection as a loop: bytes collect in a buffer until the device's frameLength finds
 * a whole frame, which is cut off, recorded and answered before the next one is looked at. The
 * loop runs on the calling thread and holds the simulator's lock only while recording, so
 * observers and the device's answer are called without it. Returning ends the service; the socket
 * is left for the caller to close.
 */
#include "linesim/common/frame_server.h"

#include <sys/socket.h>

#include <cerrno>

#include "linesim/common/tcp_server.h"

namespace linesim {
namespace {

// Reads from `fd` until `pending` begins with a whole frame; its length, or none when
// the connection ended or the bytes cannot be framed.
std::optional<size_t> readFrame(int fd, std::vector<uint8_t>& pending, const FrameDevice& device) {
  uint8_t chunk[4096];
  for (;;) {
    // Checked before reading, as the last read may have brought more than one frame: with 30 bytes
    // pending and 12-byte frames, two are served without touching the socket and 6 bytes wait for
    // more.
    const auto length = device.frameLength(pending);
    if (!length) return std::nullopt;
    if (*length > 0 && pending.size() >= *length) return length;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      pending.insert(pending.end(), chunk, chunk + n);
    } else if (n == 0 || errno != EINTR) {
      return std::nullopt;
    }
  }
}

}  // namespace

void serveFrames(int fd, DeviceSync& sync, FrameLog& log, const FrameDevice& device) {
  std::vector<uint8_t> pending;
  std::vector<uint8_t> frame;
  for (;;) {
    const auto length = readFrame(fd, pending, device);
    if (!length) return;
    frame.assign(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(*length));
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(*length));

    FrameLog::Observers observers;
    {
      MutexLock lock(sync.mu);
      observers = log.record(frame);
    }
    sync.notify();
    if (observers.frame) observers.frame(frame);

    FrameAnswer answer = device.answer(frame);
    FaultAction& fault = answer.fault;
    switch (fault.kind) {
      case SharedFault::None: break;
      case SharedFault::Delay:
        if (!sync.pause(fault.delay)) return;
        break;
      case SharedFault::NoReply: continue;
      case SharedFault::Close: return;
      case SharedFault::CloseMidFrame:
        if (answer.reply && answer.reply->size() > fault.keep) answer.reply->resize(fault.keep);
        break;
      case SharedFault::Raw:
        if (!writeAllFd(fd, fault.raw) || fault.closeAfter) return;
        continue;
      case SharedFault::Burst:
        if (answer.reply) {
          // Copied first because a vector's own range must not be inserted into itself. With 3
          // copies, a 12-byte reply grows to 36 bytes.
          const std::vector<uint8_t> once = *answer.reply;
          for (size_t i = 1; i < fault.copies; ++i) answer.reply->insert(answer.reply->end(), once.begin(), once.end());
        }
        break;
    }
    if (!answer.reply) continue;
    if (observers.reply) observers.reply(frame, *answer.reply);
    if (!(device.send ? device.send(fd, *answer.reply) : writeAllFd(fd, *answer.reply))) return;
    if (fault.kind == SharedFault::CloseMidFrame) return;
  }
}

}  // namespace linesim
