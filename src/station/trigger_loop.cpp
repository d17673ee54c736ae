/*
 * Drives a station pass by pass: links are brought up in order, the trigger is read, and a change
 * from low to high goes to the event handler, whose outcome picks the pause and the level to
 * remember. That level is kept in the device object, not in the loop, and keeps one long trigger
 * from being handled twice. A failed connect or trigger read ends the pass and leaves the level
 * alone. memoryBarcodeEvent builds the handler for devices that hold the barcode in their own
 * memory.
 */
#include "station/trigger_loop.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/thread_fault.h"

Status connectLink(const StationLink& link, std::string_view who, Logger& logger, Metrics& metrics) {
  logger.infof("{} {}", who, link.connecting);
  Status ok = link.connect();
  LinkMetrics& counted = metrics.link(link.id);
  counted.connectAttempts.inc();
  if (!ok) counted.connectFailures.inc();
  counted.up.set(ok ? 1 : 0);
  if (!ok) logger.errorf("{} {}: {}", who, link.connectFailed, ok.error());
  return ok;
}

TriggerLoop::TriggerLoop(TriggerDevice& device, std::vector<StationLink> links, EventHandler onRisingEdge,
                         TriggerLoopPolicy policy, Logger& logger, Clock& clock, Metrics& metrics, StopSignal* stop)
    : device_(device),
      onRisingEdge_(std::move(onRisingEdge)),
      policy_(std::move(policy)),
      logger_(logger),
      clock_(clock),
      metrics_(metrics),
      stop_(stop) {
  // The trigger device's link must be first: pass() stops at the first link it cannot bring up, so
  // the further links are not tried while the trigger device is down.
  links_.push_back(StationLink{policy_.texts.connecting, policy_.texts.connectFailed,
                               [this] { return device_.IsConnected(); }, [this] { return device_.Connect(); },
                               LinkId::Plc});
  for (auto& link : links) links_.push_back(std::move(link));
  if (device_.HasAckWord()) handshake_.emplace(device_, policy_.texts.who, logger_, clock_, metrics_);
  if (device_.HasBoxCounter()) boxCounter_.emplace();
  // A station that has just started counts as making progress.
  metrics_.markCycle(clock_.monotonic());
}

bool TriggerLoop::ensureConnected(const StationLink& link) {
  if (link.isConnected()) {
    metrics_.link(link.id).up.set(1);
    return true;
  }
  if (connectLink(link, policy_.texts.who, logger_, metrics_)) return true;
  logger_.infof("{} 等待3秒后重试...", policy_.texts.who);
  pause(kStationRetryPause);
  return false;
}

void TriggerLoop::pollOnce() {
  // An exception from a device, the camera or the report costs this pass, not the line:
  // the remembered level is kept, so a trigger still set counts as a new edge next pass.
  if (const std::optional<std::string> fault = catchThreadFault([this] { pass(); })) {
    logger_.errorf("{} 本轮处理异常, {}秒后继续: {}", policy_.texts.who, kStationFaultPause.count(), *fault);
    pause(kStationFaultPause);
  }
  // Reached after failed passes too, so a station whose device stays unreachable still shows
  // progress; a pass that never returns does not.
  metrics_.markCycle(clock_.monotonic());
}

void TriggerLoop::run() {
  while (stop_ == nullptr || !stop_->requested()) pollOnce();
}

void TriggerLoop::pause(std::chrono::nanoseconds duration) { (void)pauseUnlessStopped(stop_, clock_, duration); }

void TriggerLoop::pass() {
  for (const StationLink& link : links_) {
    // ensureConnected has already logged and waited, so the pass just ends and the next one starts
    // again from the first link.
    if (!ensureConnected(link)) return;
  }
  const std::string& who = policy_.texts.who;

  const Result<bool> trigger = timedRequest(metrics_, LinkId::Plc, clock_, [this] { return device_.ReadTrigger(); });
  // Counts failed reads as well, so the failure counter below is a part of this one.
  metrics_.triggerReads.inc();
  if (!trigger) {
    metrics_.triggerReadFailures.inc();
    metrics_.link(LinkId::Plc).up.set(0);
    logger_.errorf("{} 读取触发位失败: {}", who, trigger.error());
    device_.Disconnect();
    logger_.infof("{} 等待3秒后重连...", who);
    pause(kStationRetryPause);
    return;
  }

  // With readings low, high, high, low, high and events ending in Done, the handler runs at the
  // second and the fifth. The remembered level starts false, so a trigger already high at the
  // first read counts as an edge.
  if (*trigger && !device_.lastTriggerState()) {
    metrics_.risingEdges.inc();
    // Taken before the handshake write and the counter read, so the time those need does not shift
    // the recorded trigger moment.
    RisingEdge edge{clock_.now(), clock_.monotonic()};
    metrics_.markEvent(edge.wall);
    if (handshake_) {
      handshake_->risingEdge(edge.mono);
      edge.handshake = &*handshake_;
    }
    if (boxCounter_) edge.missed = countBoxes();
    switch (onRisingEdge_(edge)) {
      case EventOutcome::Done: break;
      case EventOutcome::Reconnect:
        // The remembered level stays false, so a trigger still set after the reconnect
        // is a rising edge again.
        device_.Disconnect();
        metrics_.link(LinkId::Plc).up.set(0);
        logger_.infof("{} 等待3秒后重连...", who);
        pause(kStationRetryPause);
        return;
      case EventOutcome::GiveUp:
        // Remembered as high so that the box given up is not tried again on the next pass; the
        // trigger must read low before a new event can start.
        device_.setLastTriggerState(true);
        pause(policy_.giveUpPause);
        return;
    }
  } else if (handshake_) {
    // Passes without a new edge come here at either level, since a failed handshake write may
    // still have to be repeated while the trigger stays high.
    handshake_->follow(*trigger);
  }
  device_.setLastTriggerState(*trigger);
  pause(policy_.pollInterval);
}

std::optional<MissedBoxes> TriggerLoop::countBoxes() {
  const Result<uint16_t> value = timedRequest(metrics_, LinkId::Plc, clock_, [this] { return device_.ReadBoxCounter(); });
  if (!value) {
    metrics_.boxCounterReadFailures.inc();
    logger_.warnf("{} {}", policy_.texts.who, value.error());
    // The old value is no longer a usable base. If 7 was seen, 8 went unread at this edge and 9
    // came next, comparing 9 with 7 would report this edge's box as missed. The event itself still
    // goes ahead without a count.
    boxCounter_->forget();
    return std::nullopt;
  }
  std::optional<MissedBoxes> missed = boxCounter_->observe(*value);
  if (missed) {
    metrics_.boxesMissed.inc(missed->missed);
    logger_.errorf("{} 箱计数从 {} 跳到 {}: {} 个箱子未被检测到", policy_.texts.who, missed->before, missed->after,
                   missed->missed);
  }
  return missed;
}

// The handler owns its copy of `who` but holds the device by reference, so the device must outlive
// it.
TriggerLoop::EventHandler memoryBarcodeEvent(BarcodeDevice& device, std::string who, StationKind station,
                                             bool rereadAfterFailure, const StationContext& context) {
  return [&device, who = std::move(who), station, rereadAfterFailure, &context](const RisingEdge& edge) {
    Logger& logger = context.logger;
    Metrics& metrics = context.metrics;
    ContainerEvent event(context, station, edge);
    logger.infof("{} 检测到触发信号，开始读取条码...", who);
    const Result<std::string> barcode = event.waited(
        [&] { return timedRequest(metrics, LinkId::Plc, context.clock, [&device] { return device.ReadBarcodeString(); }); });
    if (!barcode) {
      metrics.barcodeReadFailures.inc();
      logger.errorf("{} 读取条码失败: {}", who, barcode.error());
      event.notSent("", fmt::format("读取条码失败: {}", barcode.error().message));
      // A reply that does not answer the read (or cannot be framed) says nothing about the
      // box: the link is renewed and the box read again while its trigger stays set.
      const bool reread = rereadAfterFailure || barcode.error().is(ErrorKind::Malformed);
      if (reread) event.readAgain();
      event.finish();
      // Reconnect leaves the remembered level low, which is what brings the same box back as a new
      // edge. Done lets the loop remember the high level, so the box is not read a second time.
      return reread ? EventOutcome::Reconnect : EventOutcome::Done;
    }
    // An empty barcode is a successful read, so it ends in Done and is not read again, even with
    // rereadAfterFailure set.
    if (barcode->empty()) {
      metrics.barcodesEmpty.inc();
      logger.warnf("{} 读取到的条码为空", who);
      event.notSent("", "读取到的条码为空");
    } else {
      metrics.barcodesRead.inc();
      logger.infof("{} 读取到条码: {}", who, *barcode);
      event.report(*barcode, "");
    }
    event.finish();
    return EventOutcome::Done;
  };
}
