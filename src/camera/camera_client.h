// The one network camera of the process: triggers a shot over TCP, waits for the JPEG
// the camera's software writes into the watch directory and archives it.
//
// Ownership: main obtains the process-wide instance with GetCameraClient and hands it to
// the scanner station and the HTTP shot API; the instance lives until the process ends.
// Config, Logger and Clock are kept by reference and must outlive the client. Tests may
// build their own CameraClient.
//
// Thread-safety: Shot and shotOnRequest may be called from any number of threads. Calls
// never interleave: each holds a fair lock for its whole sequence, so they take turns on
// the one connection and the one watch directory. Shot (the station's) goes before every
// waiting shotOnRequest (on-demand shots); each kind is served in arrival order.
//
// The connection is opened by the first Shot and kept while the camera answers each
// command with exactly its confirmation. It is dropped after a failed send or read and
// after a reply that does not match, and replaced before a command when bytes that
// answer no command are waiting on it (the rest of a long reply, say): the next reply
// read must be the answer to the command just sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "camera/fair_lock.h"
#include "camera/photo_archive.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "core/metrics.h"
#include "log/logger.h"
#include "net/tcp_stream.h"

struct CameraOptions {
  // Limit for name resolution and connecting together.
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(2);
  // Length of one second of camera.read_timeout_seconds (the read and the send deadline
  // are read_timeout_seconds of these); tests shorten it.
  std::chrono::nanoseconds readTimeoutUnit = std::chrono::seconds(1);
  PickupHooks pickupHooks;
  // Counts connects, shots and the command-to-confirmation time (core/metrics.h); null:
  // not counted. Must outlive the client.
  Metrics* metrics = nullptr;
};

// The pause after a failed attempt of a shot, before the next one.
inline constexpr std::chrono::seconds kShotAttemptPause{1};

// The longest Shot (without its wait for the turn): every attempt connecting, sending and
// reading to the limits of `options`, waiting for the photo as long as longestPickup says,
// and pausing kShotAttemptPause; attempts and seconds taken as 0..one day.
[[nodiscard]] std::chrono::nanoseconds longestShot(const CameraConfig& config, const CameraOptions& options = {});

class CameraClient {
 public:
  // Opens no connection.
  CameraClient(const Config& config, Logger& logger, Clock& clock, CameraOptions options = {});
  CameraClient(const CameraClient&) = delete;
  CameraClient& operator=(const CameraClient&) = delete;

  // Takes one photo: up to camera.max_retry attempts (3 when below 1), 1 second apart,
  // each sending shot_command, reading the confirmation and picking up the JPEG. Returns
  // the archived photo's path relative to camera.data_dir ("YYYYMMDD/YYYYMMDD-hhmmss.jpg").
  // Errors: "拍照失败，重试<N>次后放弃" (the last attempt failed to connect, send or read,
  // or got another reply), "未找到拍照后的jpg文件" (no photo on the last attempt),
  // "创建目录失败: <cause>" or "移动文件失败: <cause>" (archiving failed; no retry).
  // Waits only for the shot in progress and earlier Shot calls, never behind waiting
  // shotOnRequest calls.
  [[nodiscard]] Result<std::string> Shot();

  // An on-demand shot: waits behind every Shot and earlier on-demand shot. When its turn
  // comes it asks `stillWanted` (on this thread); false drops it without a word to the
  // camera and returns the error "shot dropped: the client has gone". Otherwise as Shot.
  [[nodiscard]] Result<std::string> shotOnRequest(const std::function<bool()>& stillWanted);

  // Shot callers waiting for their turn (for monitoring and tests).
  [[nodiscard]] size_t shotsWaiting() const { return turn_.waiting(); }

 private:
  // Shot's sequence; the caller holds turn_.
  [[nodiscard]] Result<std::string> shotInTurn() REQUIRES(turn_);
  [[nodiscard]] Result<std::string> counted(Result<std::string> result);
  [[nodiscard]] Status connectIfNeeded() REQUIRES(turn_);
  [[nodiscard]] Status connect() REQUIRES(turn_);
  // Before a command: drops bytes already waiting on the connection and, when there were
  // any, reconnects. Errors as connect's.
  [[nodiscard]] Status replaceStaleConnection() REQUIRES(turn_);
  void disconnect() REQUIRES(turn_);
  [[nodiscard]] Status sendShotCommand() REQUIRES(turn_);
  // Whether the one read of the reply, trimmed of white space, equals `expected`.
  [[nodiscard]] Result<bool> readCameraResponse(std::string_view expected) REQUIRES(turn_);
  [[nodiscard]] net::Deadline ioDeadline() const;

  const Config& config_;
  Logger& logger_;
  Clock& clock_;
  const CameraOptions options_;
  PhotoArchive archive_;
  FairLock turn_;
  std::optional<net::TcpStream> conn_ GUARDED_BY(turn_);
};

// The process-wide client, created by the first call with that call's arguments (later
// calls' arguments are ignored); safe when several threads make the first call at once.
// Never destroyed.
[[nodiscard]] CameraClient& GetCameraClient(const Config& config, Logger& logger, Clock& clock = Clock::real(),
                                            Metrics* metrics = nullptr);
