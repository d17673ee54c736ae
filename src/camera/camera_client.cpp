#include "camera/camera_client.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "camera/unicode_space.h"
#include "core/duration_sum.h"

namespace {

// Bytes read beyond the expected reply's length in its one read.
constexpr size_t kReplySlack = 16;

}  // namespace

std::chrono::nanoseconds longestShot(const CameraConfig& config, const CameraOptions& options) {
  const int64_t attempts = boundedSetting(cameraShotAttempts(config));
  const std::chrono::nanoseconds io = saturatingTimes(boundedSetting(config.ReadTimeoutSeconds), options.readTimeoutUnit);
  // The command goes out and the reply comes back within the read time-out each.
  return saturatingTimes(attempts, saturatingPlus(options.connectTimeout, saturatingTimes(2, io), longestPickup(config),
                                                  kShotAttemptPause));
}

CameraClient::CameraClient(const Config& config, Logger& logger, Clock& clock, CameraOptions options)
    : config_(config),
      logger_(logger),
      clock_(clock),
      options_(std::move(options)),
      archive_(config.Camera, logger, clock, options_.pickupHooks) {}

Result<std::string> CameraClient::Shot() {
  FairLockHold myTurn(turn_, FairLockHold::Place::Ahead);
  return counted(shotInTurn());
}

Result<std::string> CameraClient::shotOnRequest(const std::function<bool()>& stillWanted) {
  FairLockHold myTurn(turn_);
  // Asked in turn, just before the camera would be: a client that gave up while waiting
  // costs no photo.
  if (stillWanted && !stillWanted()) return fail("shot dropped: the client has gone");
  return counted(shotInTurn());
}

Result<std::string> CameraClient::counted(Result<std::string> result) {
  if (Metrics* m = options_.metrics) (result ? m->shotsTaken : m->shotsFailed).inc();
  return result;
}

Result<std::string> CameraClient::shotInTurn() {
  const CameraConfig& camera = config_.Camera;
  const int64_t attempts = cameraShotAttempts(camera);
  const std::string& expected = camera.SuccessString;

  for (int64_t k = 1; k <= attempts; ++k) {
    const bool last = k == attempts;
    // Taken before connecting: a photo written while connecting or waiting for the
    // reply still counts as this shot's. On the file system's time base, so that a photo
    // written within the same clock tick is not taken for an older one.
    const ShotStart shotStart{clock_.fileTimeNow(), clock_.monotonic()};

    // Each step either ends the attempt early (then comes the pause) or ends Shot.
    auto attempt = [&]() -> std::optional<Result<std::string>> {
      turn_.assertHeld();
      auto linked = connectIfNeeded();
      if (linked) linked = replaceStaleConnection();
      if (!linked) {
        logger_.errorf("CameraClient.Shot 连接相机失败 (第{}次): {}", k, linked.error());
        return std::nullopt;
      }
      if (auto ok = sendShotCommand(); !ok) {
        logger_.errorf("CameraClient.Shot 发送拍照命令失败 (第{}次): {}", k, ok.error());
        disconnect();
        return std::nullopt;
      }
      const Clock::MonoTime sent = clock_.monotonic();
      auto matched = readCameraResponse(expected);
      if (Metrics* m = options_.metrics) m->link(LinkId::Camera).requestDuration.observe(clock_.monotonic() - sent);
      if (!matched) {
        logger_.errorf("CameraClient.Shot 读取相机响应失败 (第{}次): {}", k, matched.error());
        disconnect();
        return std::nullopt;
      }
      if (!*matched) {
        logger_.warnf("CameraClient.Shot 相机返回非预期的响应 (期望: {})", expected);
        // Whatever else the camera sent with or after that reply (the rest of a split or
        // long reply, a burst of confirmations) would be read as the next attempt's
        // reply; the next attempt starts on a new connection instead.
        disconnect();
        return std::nullopt;
      }
      logger_.infof("CameraClient.Shot 相机拍照成功，开始处理照片文件...");
      auto picked = archive_.pollImageFile(shotStart);
      if (!picked) {
        logger_.warnf("CameraClient.Shot 等待照片文件超时");
        if (last) return fail("未找到拍照后的jpg文件");
        return std::nullopt;
      }
      auto saved = archive_.savePhotoFile(picked->directory, picked->fileName, picked->watchedDirs);
      if (!saved) return std::unexpected(saved.error());
      logger_.infof("CameraClient.Shot 照片已保存: {}", *saved);
      return saved;
    };
    if (auto outcome = attempt()) return std::move(*outcome);
    if (!last) clock_.sleepFor(kShotAttemptPause);
  }
  return failf("拍照失败，重试{}次后放弃", attempts);
}

Status CameraClient::connectIfNeeded() {
  if (conn_) return {};
  logger_.infof("CameraClient.Shot 正在连接相机...");
  return connect();
}

Status CameraClient::connect() {
  const CameraConfig& camera = config_.Camera;
  auto stream = net::TcpStream::connect(camera.CameraHost, camera.CameraPort, options_.connectTimeout);
  if (Metrics* m = options_.metrics) {
    LinkMetrics& link = m->link(LinkId::Camera);
    link.connectAttempts.inc();
    if (!stream) link.connectFailures.inc();
    link.up.set(stream ? 1 : 0);
  }
  if (!stream) return std::unexpected(wrapError("连接相机失败", stream.error()));
  conn_.emplace(std::move(*stream));
  logger_.infof("CameraClient.connect 成功连接到相机 {}", net::endpointText(camera.CameraHost, camera.CameraPort));
  return {};
}

Status CameraClient::replaceStaleConnection() {
  // Without a command the camera speaks on its own: what waits may be this shot's reply.
  if (config_.Camera.ShotCommand.empty()) return {};
  const size_t dropped = conn_->discardPending();
  if (dropped == 0) return {};
  // Bytes that answer no command of this shot, arrived after the last reply was read.
  // More of them may still be on the way; a new connection carries none.
  logger_.warnf("CameraClient.Shot 丢弃相机连接上的 {} 字节旧数据，重新连接相机", dropped);
  disconnect();
  return connectIfNeeded();
}

void CameraClient::disconnect() {
  if (!conn_) return;
  if (auto ok = conn_->close(); !ok) logger_.warnf("CameraClient.disconnect 断开相机连接失败: {}", ok.error());
  conn_.reset();
  if (Metrics* m = options_.metrics) m->link(LinkId::Camera).up.set(0);
}

net::Deadline CameraClient::ioDeadline() const {
  // Bounded so that a nonsense setting cannot overflow the time point.
  constexpr int64_t kLimit = int64_t{1} << 32;
  const int64_t units = std::clamp<int64_t>(config_.Camera.ReadTimeoutSeconds, -kLimit, kLimit);
  const auto unit = std::chrono::duration_cast<std::chrono::microseconds>(options_.readTimeoutUnit);
  return net::deadlineIn(unit * units);
}

Status CameraClient::sendShotCommand() {
  const std::string& command = config_.Camera.ShotCommand;
  if (command.empty()) {
    logger_.warnf("CameraClient.Shot ShotCommand 未配置，跳过发送命令，直接读取相机响应");
    return {};
  }
  // A camera that stops taking bytes holds the send no longer than a read may take.
  if (auto ok = conn_->writeAll(command, ioDeadline()); !ok) return ok;
  logger_.infof("CameraClient.Shot 已发送拍照命令: {}", command);
  return {};
}

Result<bool> CameraClient::readCameraResponse(std::string_view expected) {
  const net::Deadline deadline = ioDeadline();
  // A deadline already past fails the read even when bytes are waiting.
  if (deadline <= Clock::real().monotonic()) {
    return failf(ErrorKind::TimedOut, "read tcp {}: i/o timeout", conn_->endpoint());
  }
  std::vector<uint8_t> buffer(expected.size() + kReplySlack);
  auto n = conn_->readSome(buffer, deadline);
  if (!n) return std::unexpected(n.error());
  const std::string_view reply(reinterpret_cast<const char*>(buffer.data()), *n);
  return trimUnicodeSpace(reply) == expected;
}

CameraClient& GetCameraClient(const Config& config, Logger& logger, Clock& clock, Metrics* metrics) {
  // Created once, thread-safely, and deliberately never destroyed: a thread may still be
  // in Shot while the process exits.
  static CameraClient* const client = [&] {
    CameraOptions options;
    options.metrics = metrics;
    return new CameraClient(config, logger, clock, std::move(options));
  }();
  return *client;
}
