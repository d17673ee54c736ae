#include "station/trigger_loop.h"

#include <utility>

TriggerStation::TriggerStation(TriggerDevice& device, std::vector<StationLink> links, EventHandler onRisingEdge,
                               TriggerStationPolicy policy, Logger& logger, Clock& clock, Metrics* metrics)
    : device_(device),
      onRisingEdge_(std::move(onRisingEdge)),
      policy_(std::move(policy)),
      logger_(logger),
      clock_(clock),
      metrics_(metrics) {
  links_.push_back(StationLink{policy_.texts.connecting, policy_.texts.connectFailed,
                               [this] { return device_.IsConnected(); }, [this] { return device_.Connect(); },
                               LinkId::Plc});
  for (auto& link : links) links_.push_back(std::move(link));
  // A station that has just started counts as making progress.
  if (metrics_ != nullptr) metrics_->markCycle(clock_.monotonic());
}

bool TriggerStation::ensureConnected(const StationLink& link) {
  if (link.isConnected()) {
    if (metrics_ != nullptr) metrics_->link(link.id).up.set(1);
    return true;
  }
  const std::string& who = policy_.texts.who;
  logger_.infof("{} {}", who, link.connecting);
  auto ok = link.connect();
  if (metrics_ != nullptr) {
    LinkMetrics& m = metrics_->link(link.id);
    m.connectAttempts.inc();
    if (!ok) m.connectFailures.inc();
    m.up.set(ok ? 1 : 0);
  }
  if (!ok) {
    logger_.errorf("{} {}: {}", who, link.connectFailed, ok.error());
    logger_.infof("{} 等待3秒后重试...", who);
    clock_.sleepFor(kStationRetryPause);
    return false;
  }
  return true;
}

void TriggerStation::pollOnce() {
  pass();
  if (metrics_ != nullptr) metrics_->markCycle(clock_.monotonic());
}

void TriggerStation::pass() {
  for (const StationLink& link : links_) {
    if (!ensureConnected(link)) return;
  }
  const std::string& who = policy_.texts.who;

  Result<bool> trigger;
  if (metrics_ != nullptr) {
    const Clock::MonoTime start = clock_.monotonic();
    trigger = device_.ReadTrigger();
    LinkMetrics& plc = metrics_->link(LinkId::Plc);
    plc.requestDuration.observe(clock_.monotonic() - start);
    metrics_->triggerReads.inc();
    if (!trigger) {
      metrics_->triggerReadFailures.inc();
      plc.up.set(0);
    }
  } else {
    trigger = device_.ReadTrigger();
  }
  if (!trigger) {
    logger_.errorf("{} 读取触发位失败: {}", who, trigger.error());
    device_.Disconnect();
    logger_.infof("{} 等待3秒后重连...", who);
    clock_.sleepFor(kStationRetryPause);
    return;
  }

  if (*trigger && !device_.lastTriggerState()) {
    if (metrics_ != nullptr) {
      metrics_->risingEdges.inc();
      metrics_->markEvent(clock_.now());
    }
    switch (onRisingEdge_()) {
      case EventOutcome::Done: break;
      case EventOutcome::Reconnect:
        // The remembered level stays false, so a trigger still set after the reconnect
        // is a rising edge again.
        device_.Disconnect();
        if (metrics_ != nullptr) metrics_->link(LinkId::Plc).up.set(0);
        logger_.infof("{} 等待3秒后重连...", who);
        clock_.sleepFor(kStationRetryPause);
        return;
      case EventOutcome::GiveUp:
        device_.setLastTriggerState(true);
        clock_.sleepFor(policy_.giveUpPause);
        return;
    }
  }
  device_.setLastTriggerState(*trigger);
  clock_.sleepFor(policy_.pollInterval);
}

TriggerStation::EventHandler memoryBarcodeEvent(BarcodeDevice& device, std::string who, bool rereadAfterFailure,
                                                const StationContext& context) {
  return [&device, who = std::move(who), rereadAfterFailure, &context] {
    Logger& logger = context.logger;
    Metrics* metrics = context.metrics;
    logger.infof("{} 检测到触发信号，开始读取条码...", who);
    Result<std::string> barcode;
    if (metrics != nullptr) {
      const Clock::MonoTime start = context.clock.monotonic();
      barcode = device.ReadBarcodeString();
      metrics->link(LinkId::Plc).requestDuration.observe(context.clock.monotonic() - start);
      if (!barcode) {
        metrics->barcodeReadFailures.inc();
      } else if (barcode->empty()) {
        metrics->barcodesEmpty.inc();
      } else {
        metrics->barcodesRead.inc();
      }
    } else {
      barcode = device.ReadBarcodeString();
    }
    if (!barcode) {
      logger.errorf("{} 读取条码失败: {}", who, barcode.error());
      return rereadAfterFailure ? EventOutcome::Reconnect : EventOutcome::Done;
    }
    if (barcode->empty()) {
      logger.warnf("{} 读取到的条码为空", who);
    } else {
      logger.infof("{} 读取到条码: {}", who, *barcode);
      context.report(*barcode, "");
    }
    return EventOutcome::Done;
  };
}
