#include "http/shot_api.h"

#include <ctime>
#include <utility>

#include "core/json_string.h"
#include "core/local_time.h"

namespace http {

ShotHandler::ShotHandler(const Config& config, Logger& logger, ShotFn shot, Clock& clock)
    : config_(config), logger_(logger), shot_(std::move(shot)), clock_(clock) {}

ShotResponse ShotHandler::run() const {
  ShotResponse response;
  response.Time = localTimeText(clock_.now());
  auto path = shot_ ? shot_() : Result<std::string>(fail("camera not available"));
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
  return ShotHandler(config, logger, std::move(shot), clock);
}

}  // namespace http
