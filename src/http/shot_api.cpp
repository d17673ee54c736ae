/*
 * Bounds the shot requests in progress and turns the outcome of the shot callback into a JSON
 * answer and log lines. A request takes a place with admit() before run() and gives it back with
 * release() afterwards. The place counter is the only state that changes after construction.
 */
#include "http/shot_api.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <utility>

#include "core/json_string.h"
#include "core/local_time.h"

namespace http {

ShotHandler::ShotHandler(const Config& config, Logger& logger, ShotFn shot, Clock& clock)
    : config_(config),
      logger_(logger),
      shot_(std::move(shot)),
      clock_(clock),
      maxAdmitted_(1 + static_cast<size_t>(maxWaitingShots(config.HttpServer))) {}

bool ShotHandler::admit() {
  size_t now = admitted_.load();
  // A failed exchange reloads `now`, so the limit is checked again before each new try and
  // concurrent callers cannot overshoot it.
  do {
    if (now >= maxAdmitted_) return false;
  } while (!admitted_.compare_exchange_weak(now, now + 1));
  logger_.debugf("API /api/v1/shot 已受理，排在前面的拍照: {}", now);
  return true;
}

// Needs a matching admit(): the count is unsigned, and going below 0 would wrap it and make
// admit() refuse.
void ShotHandler::release() { admitted_.fetch_sub(1); }

ShotResponse ShotHandler::busyAnswer() const {
  return refused(fmt::format("shot API busy: one shot is running and {} waiting, try again later", maxAdmitted_ - 1));
}

ShotResponse ShotHandler::refused(std::string error) const {
  return ShotResponse{localTimeText(clock_.now()), "", std::move(error)};
}

ShotResponse ShotHandler::run(const StillWanted& stillWanted) const {
  ShotResponse response;
  response.Time = localTimeText(clock_.now());
  // An empty ShotFn becomes an error answer, since calling it would throw std::bad_function_call.
  auto path = shot_ ? shot_(stillWanted) : Result<std::string>(fail("camera not available"));
  if (path) {
    response.Path = std::move(*path);
  } else {
    response.Error = std::move(path.error().message);
  }
  return response;
}

std::string ShotHandler::encode(const ShotResponse& response) {
  std::string out = R"({"time":)";
  appendJsonString(out, response.Time);
  out.append(R"(,"path":)");
  appendJsonString(out, response.Path);
  out.append(R"(,"error":)");
  appendJsonString(out, response.Error);
  out.append("}\n");
  return out;
}

void ShotHandler::logAnswered(const ShotResponse& response, const ::Error* writeError) const {
  (void)config_;
  if (writeError != nullptr) logger_.errorf("序列化拍照响应失败: {}", writeError->message);
  logger_.infof("API /api/v1/shot 响应: time={} path={} error={}", response.Time, response.Path, response.Error);
}

ShotHandler handleShot(const Config& config, Logger& logger, ShotFn shot, Clock& clock) {
  // Built directly in the caller's object: the atomic member makes the class neither copyable nor
  // movable, so a named local could not be returned.
  return ShotHandler(config, logger, std::move(shot), clock);
}

}  // namespace http
