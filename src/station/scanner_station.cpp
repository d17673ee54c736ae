/*
 * Handles a container at the scanner station: each rising edge from the Modbus device leads to a
 * barcode read with retries, an optional photo and a report. The shared trigger loop detects the
 * edge and calls onTrigger, which records the outcome in one ContainerEvent and finishes it on
 * each path. The loop and the retries both connect the scanner through links made by scannerLink,
 * differing only in their log texts.
 */
#include "station/scanner_station.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/duration_sum.h"
#include "events/picture_link.h"
#include "station/modbus_station.h"

namespace {

constexpr std::string_view kWho = "ScannerConnector.Start";

}  // namespace

std::chrono::nanoseconds longestScannerBarcodeRead(const ScannerConfig& config, const ScannerOptions& options) {
  const int64_t attempts = boundedSetting(scannerReadAttempts(config));
  // Each attempt is charged a send, a reply, a connect and a pause. With 3 attempts, a 5 s read
  // time-out, a 2 s connect limit and a 1 s pause that is 3 * (10 + 2 + 1) = 39 s.
  return saturatingTimes(attempts, saturatingPlus(longestScannerExchange(config, options), options.connectTimeout,
                                                  kScannerAttemptPause));
}

Result<std::unique_ptr<re2::RE2>> compileBarcodePattern(const std::string& regex) {
  // A null pattern means that no check is made; onTrigger tests for it before matching.
  if (regex.empty()) return std::unique_ptr<re2::RE2>();
  re2::RE2::Options syntax;  // RE2's own syntax, UTF-8, ^ and $ at the ends of the whole text
  // The compile error goes back to the caller in the result, so RE2 need not log it as well.
  syntax.set_log_errors(false);
  auto pattern = std::make_unique<re2::RE2>(regex, syntax);
  if (!pattern->ok()) return fail(ErrorKind::Config, pattern->error());
  return pattern;
}

Result<std::unique_ptr<ScannerConnector>> ScannerConnector::create(const StationContext& context,
                                                                   ScannerOptions options) {
  const std::string& regex = context.config.Scanner.BarcodeRegex;
  // Compiled before anything is built, so a bad pattern yields an error and no station.
  auto pattern = compileBarcodePattern(regex);
  if (!pattern) return std::unexpected(std::move(pattern.error()));
  if (*pattern) context.logger.infof("{} 条码正则规则: {}", kWho, regex);
  return std::unique_ptr<ScannerConnector>(new ScannerConnector(context, std::move(options), std::move(*pattern)));
}

// The link and trigger callbacks capture this, so the station must stay at one address; create
// hands it out by pointer.
ScannerConnector::ScannerConnector(const StationContext& context, ScannerOptions options,
                                   std::unique_ptr<re2::RE2> pattern)
    : context_(context),
      client_(std::make_unique<ScannerClient>(context.config, context.logger, context.clock, std::move(options))),
      pattern_(std::move(pattern)),
      reconnect_{scannerLink("扫码枪已断开，尝试重新连接...", "重连扫码枪失败")},
      loop_(
          *client_, {scannerLink("正在连接扫码枪...", "连接扫码枪失败")}, [this](const RisingEdge& edge) { return onTrigger(edge); },
          TriggerLoopPolicy{modbusPollInterval(context.config.Scanner.ReadMillis),
                            {std::string(kWho), "正在连接Modbus设备...", "连接Modbus失败"}, kStationGiveUpPause, missedBoxesRecorder(context, StationKind::Scanner)},
          context.logger, context.clock, context.metrics, context.stop) {
  logPlcHandshakeSettings(context.config, kWho, context.logger);
}

ScannerConnector::~ScannerConnector() = default;

StationLink ScannerConnector::scannerLink(std::string connecting, std::string connectFailed) {
  return StationLink{std::move(connecting), std::move(connectFailed), [this] { return client_->IsScannerConnected(); },
                     [this] { return client_->ConnectScanner(); }, LinkId::Scanner};
}

EventOutcome ScannerConnector::onTrigger(const RisingEdge& edge) {
  Logger& log = context_.logger;
  Metrics& metrics = context_.metrics;
  const ScannerConfig& scanner = context_.config.Scanner;
  const int64_t attempts = scannerReadAttempts(scanner);
  ContainerEvent event(context_, StationKind::Scanner, edge);
  log.infof("{} 检测到触发信号，向扫码枪发送触发命令...", kWho);

  // How the latest attempt ended: with an error, a reply the pattern rejected, or a barcode.
  std::optional<Error> lastError;
  std::optional<std::string> barcode;
  for (int64_t n = 1; n <= attempts; ++n) {
    log.infof("{} 开始读取条码，第 {} 次", kWho, n);
    auto reply = event.waited([&] {
      return timedRequest(metrics, LinkId::Scanner, context_.clock, [this] { return client_->ReadBarcode(); });
    });
    if (!reply) {
      metrics.barcodeReadFailures.inc();
      // Taken from the client's actual state, since a failed send or read closes the scanner
      // connection inside ReadBarcode.
      metrics.link(LinkId::Scanner).up.set(client_->IsScannerConnected() ? 1 : 0);
      log.errorf("{} 读取条码失败: {}", kWho, reply.error());
      lastError = std::move(reply.error());
      // After the last attempt there is nothing to wait for, so it skips both the reconnect and
      // the pause.
      if (n < attempts) {
        // The result is ignored on purpose: if reconnecting fails, the next ReadBarcode fails at
        // once as not connected and uses up one attempt.
        if (!client_->IsScannerConnected()) {
          (void)event.waited([&] { return connectLink(reconnect_, kWho, log, metrics); });
        }
        log.infof("{} 等待1秒后重试...", kWho);
        event.waited([this] { context_.clock.sleepFor(kScannerAttemptPause); });
      }
      continue;
    }
    lastError.reset();
    // A match anywhere in the reply is enough: [0-9]{4} accepts AB1234 unless the pattern is
    // anchored with ^ and $. A rejected reply uses up an attempt but is retried without a pause,
    // as the scanner did answer.
    if (pattern_ && !re2::RE2::PartialMatch(*reply, *pattern_)) {
      metrics.patternMismatches.inc();
      log.warnf("{} 条码不匹配正则规则，已丢弃: {} (规则: {})", kWho, *reply, scanner.BarcodeRegex);
      continue;
    }
    log.infof("{} 读取到有效条码: {}", kWho, *reply);
    barcode = std::move(*reply);
    break;
  }

  if (!barcode) {
    if (lastError) {
      log.errorf("{} {} 次读取条码失败: {}，放弃本次扫码，请更换箱子/条码", kWho, attempts, *lastError);
      event.notSent("", fmt::format("{} 次读取条码失败: {}", attempts, lastError->message));
    } else {
      log.warnf("{} 所有重试均因条码未通过正则校验，已丢弃", kWho);
      event.notSent("", "所有重试均因条码未通过正则校验");
    }
    event.finish();
    // Returned only when no attempt gave a barcode; an empty one below counts as Done.
    return EventOutcome::GiveUp;
  }
  // Reached when the scanner sent just the delimiter and no pattern rejected the empty text. It is
  // not retried, photographed or reported.
  if (barcode->empty()) {
    metrics.barcodesEmpty.inc();
    log.warnf("{} 读取到的条码为空", kWho);
    event.notSent("", "读取到的条码为空");
    event.finish();
    return EventOutcome::Done;
  }
  metrics.barcodesRead.inc();
  const std::string url = pictureUrl(event);
  event.report(*barcode, url);
  event.finish();
  return EventOutcome::Done;
}

// An empty result means no picture, whether the camera is off, absent or failing; onTrigger
// reports the barcode either way.
std::string ScannerConnector::pictureUrl(ContainerEvent& event) {
  const Config& config = context_.config;
  if (!config.Scanner.EnableCamera) return {};
  auto path = event.waited(
      [this] { return context_.camera != nullptr ? context_.camera->Shot() : fail("相机客户端不可用"); });
  if (!path) {
    context_.logger.warnf("{} 拍照失败，将继续上报条码: {}", kWho, path.error());
    event.photoFailed(path.error().message);
    return {};
  }
  std::string url = pictureUrlOf(config.Camera.PictureUrlPrefix, *path);
  event.photoTaken(*path);
  context_.logger.infof("{} 拍照成功，图片URL: {}", kWho, url);
  return url;
}

// Blocks the calling thread for as long as the loop runs.
void ScannerConnector::Start() {
  loop_.run();
}
