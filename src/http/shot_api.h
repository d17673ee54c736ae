// The shot API, GET /api/v1/shot: takes one picture on demand and answers with its path.
//
// handleShot() builds the handler the HTTP server calls for that path. The shot itself
// is a ShotFn (in the service, shotOnRequest() of the one camera client), which may block
// for a whole shot sequence with its retries; the server runs it on a thread of its own.
// Shots never pile up: the handler admits one running shot and http_server.
// max_waiting_shots waiting ones; the server answers the rest at once with 503.
// A ShotHandler holds references to the Config, the Logger and the Clock, which must
// outlive it; it is thread-safe as far as its ShotFn is.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "log/logger.h"

namespace http {

// Whether the client that asked for a shot is still there to receive it.
using StillWanted = std::function<bool()>;

// Takes one picture; returns its relative path ("YYYYMMDD/YYYYMMDD-hhmmss.jpg") or the
// error whose text the answer carries. It asks StillWanted just before the camera would
// be asked, and takes no picture when it says false.
using ShotFn = std::function<Result<std::string>(const StillWanted& stillWanted)>;

// The answer: local start time "YYYY-MM-DD hh:mm:ss", the photo path or the error text.
struct ShotResponse {
  std::string Time;
  std::string Path;
  std::string Error;
};

class ShotHandler {
 public:
  ShotHandler(const Config& config, Logger& logger, ShotFn shot, Clock& clock);

  // Only exactly "GET" takes a picture; every other method gets the 405 answer.
  [[nodiscard]] static bool acceptsMethod(std::string_view method) { return method == "GET"; }
  // "Method not allowed\n", sent as text/plain; charset=utf-8 with nosniff.
  static constexpr std::string_view kMethodNotAllowed = "Method not allowed\n";

  // Notes the start time and runs the shot to its end (blocking).
  [[nodiscard]] ShotResponse run(const StillWanted& stillWanted) const;
  // An answer without a shot, timed now, carrying `error`.
  [[nodiscard]] ShotResponse refused(std::string error) const;

  // Takes one of the 1 + http_server.max_waiting_shots places of running and waiting
  // shots and logs "API /api/v1/shot 已受理，排在前面的拍照: <n>" (debug); false when all
  // are taken (the request gets busyAnswer() with 503). Every true is followed by one
  // release() when the shot has ended.
  [[nodiscard]] bool admit();
  void release();
  // The 503 answer: timed now, with an error text that says the shot API is busy.
  [[nodiscard]] ShotResponse busyAnswer() const;
  // Seconds a refused client is told to wait (Retry-After).
  static constexpr int kRetryAfterSeconds = 10;
  // {"time":…,"path":…,"error":…} and a line feed, strings escaped as in the log lines.
  [[nodiscard]] static std::string encode(const ShotResponse& response);
  // Logs the end of one request: "序列化拍照响应失败: <cause>" (error) when the answer could
  // not be sent, then "API /api/v1/shot 响应: time=… path=… error=…" (info) in every case.
  void logAnswered(const ShotResponse& response, const ::Error* writeError) const;

 private:
  const Config& config_;
  Logger& logger_;
  ShotFn shot_;
  Clock& clock_;
  const size_t maxAdmitted_;
  std::atomic<size_t> admitted_{0};
};

[[nodiscard]] ShotHandler handleShot(const Config& config, Logger& logger, ShotFn shot, Clock& clock = Clock::real());

}  // namespace http
