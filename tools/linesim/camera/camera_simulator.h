// A network camera on loopback, for tests and commissioning.
//
// It listens for TCP connections (port 0 picks a free one). Every occurrence of the shot
// command in the bytes a connection sends takes one shot: a real JPEG (shot_image.h) is
// written into <watchDir>/<subdir> under a temporary name that does not end in ".jpg" and
// renamed to IMG_<number>.jpg, so a directory scan never sees half a file; then the
// configured reply is sent. With fileDelay 0 the file exists before the reply leaves,
// which keeps tests deterministic; otherwise a timer writes it that long after the reply.
// When `clock` is set, each file gets that clock's now() as its modification time.
//
// It misbehaves on command (CameraFault): wrong reply, reply in two segments, trailing
// bytes, silence, close after each reply, endless answering, a burst of replies, no file,
// late file, file in another sub-directory, file with an old time. It is written on its own and shares no
// code with the service's camera client.
//
// Thread-safe: connections are served on CommandServer threads; tests change the reply and
// faults at any time. stop() (or the destructor) closes connections and joins threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "linesim/camera/camera_fault.h"
#include "linesim/common/command_server.h"
#include "linesim/common/device_sync.h"

namespace linesim {

class CameraSimulator {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string command = "shot";  // empty: shots only by shoot()
    std::string reply = "done";
    std::string watchDir;           // empty: no files are written
    std::string subdir = "images";  // created with its parents when missing
    std::chrono::milliseconds fileDelay{0};
    Clock* clock = nullptr;  // source of file modification times; null: the system's
    bool keepJpegs = true;   // shots() carries each picture's bytes; long runs turn it off
  };

  // One shot taken: its number (from 1), the file's final path (empty when no file is or
  // will be written) and the JPEG bytes (kept only with keepJpegs).
  struct ShotRecord {
    uint64_t number = 0;
    std::string path;
    std::vector<uint8_t> jpeg;
  };

  [[nodiscard]] static Result<std::unique_ptr<CameraSimulator>> start(Options options);
  ~CameraSimulator();
  CameraSimulator(const CameraSimulator&) = delete;
  CameraSimulator& operator=(const CameraSimulator&) = delete;

  [[nodiscard]] uint16_t port() const { return server_->port(); }

  void setReply(std::string reply) EXCLUDES(sync_.mu);
  // Applies `fault` to the next `count` shots, or to all with -1; replaces an earlier one.
  void setFault(CameraFault fault, int count = -1) EXCLUDES(sync_.mu);
  void clearFault() { setFault(CameraFault{}, 0); }

  // Takes a shot without a command (the camera triggered by other means): the photo, then
  // the reply to every open connection.
  void shoot();
  // Writes the files that LateFile held back, now. Returns how many.
  size_t releaseHeldFiles() EXCLUDES(sync_.mu);
  // Closes every open connection.
  void dropConnections() { server_->dropConnections(); }

  [[nodiscard]] std::vector<ShotRecord> shots() const EXCLUDES(sync_.mu);
  [[nodiscard]] size_t shotCount() const EXCLUDES(sync_.mu);
  // Every byte received so far, all connections together.
  [[nodiscard]] std::string received() const { return server_->received(); }
  [[nodiscard]] size_t connectionsAccepted() const { return server_->connectionsAccepted(); }
  // Connections being served now (a shot by shoot() reaches these).
  [[nodiscard]] size_t connectionsOpen() const { return server_->connectionsOpen(); }
  [[nodiscard]] size_t connectionsClosed() const { return server_->connectionsClosed(); }

  // Called on the connection's thread when a command is recognised, before the photo and
  // the reply; it may block (tests hold a shot there).
  void setShotObserver(std::function<void(uint64_t number)> observer) EXCLUDES(sync_.mu);
  // Receives one human-readable line per event (for the command-line tool).
  void setEventLog(std::function<void(const std::string& line)> log) { server_->setEventLog(std::move(log)); }

  // Waits until `pred` holds, re-checked at least every 10 ms; false after `timeout`.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    return sync_.waitFor(pred, timeout);
  }

  void stop() EXCLUDES(sync_.mu);

 private:
  struct Answer;
  // A photo to write: shot number, sub-directory, bytes, and how far its time lies back.
  struct PhotoFile {
    uint64_t number = 0;
    std::string subdir;
    std::vector<uint8_t> jpeg;
    std::chrono::seconds age{0};
  };

  explicit CameraSimulator(Options options) : options_(std::move(options)), reply_(options_.reply) {}
  // Takes one shot: records it, writes or schedules its photo and says how to answer.
  Answer takeShot() EXCLUDES(sync_.mu);
  // Sends an answer on one connection; false when the connection is to be closed.
  bool deliver(Link& link, const Answer& answer);
  void writePhoto(const PhotoFile& file);
  // Writes the scheduled photos when they are due, until stop().
  void runTimer() EXCLUDES(sync_.mu);
  void event(const std::string& line) { server_->event(line); }

  const Options options_;
  DeviceSync sync_;
  std::string reply_ GUARDED_BY(sync_.mu);
  ArmedFault<CameraFault> fault_ GUARDED_BY(sync_.mu);
  std::vector<ShotRecord> shots_ GUARDED_BY(sync_.mu);
  std::vector<PhotoFile> held_ GUARDED_BY(sync_.mu);
  std::vector<std::pair<std::chrono::steady_clock::time_point, PhotoFile>> scheduled_ GUARDED_BY(sync_.mu);
  std::thread timer_ GUARDED_BY(sync_.mu);
  std::function<void(uint64_t)> observer_ GUARDED_BY(sync_.mu);
  std::unique_ptr<CommandServer> server_;
};

}  // namespace linesim
