/*
 * Polls a trigger device and calls an event handler without arguments when the level goes from low
 * to high. Each pass needs every link up before it reads the trigger, and ends with a sleep on the
 * clock whose length depends on how the pass went. The level remembered in the device carries over
 * from pass to pass and decides whether a high reading is new.
 */
#include "station/trigger_station.h"

#include <utility>

TriggerStation::TriggerStation(TriggerDevice& device, std::vector<StationLink> links, EventHandler onRisingEdge,
                               TriggerStationPolicy policy, Logger& logger, Clock& clock)
    : device_(device),
      onRisingEdge_(std::move(onRisingEdge)),
      policy_(std::move(policy)),
      logger_(logger),
      clock_(clock) {
  // First in the list, so the trigger device is connected before any further link is tried.
  links_.push_back(StationLink{policy_.texts.connecting, policy_.texts.connectFailed,
                               [this] { return device_.IsConnected(); }, [this] { return device_.Connect(); }});
  for (auto& link : links) links_.push_back(std::move(link));
}

bool TriggerStation::ensureConnected(const StationLink& link) {
  if (link.isConnected()) return true;
  const std::string& who = policy_.texts.who;
  logger_.infof("{} {}", who, link.connecting);
  if (auto ok = link.connect(); !ok) {
    logger_.errorf("{} {}: {}", who, link.connectFailed, ok.error());
    logger_.infof("{} 等待3秒后重试...", who);
    clock_.sleepFor(kStationRetryPause);
    return false;
  }
  return true;
}

void TriggerStation::pollOnce() {
  for (const StationLink& link : links_) {
    if (!ensureConnected(link)) return;
  }
  const std::string& who = policy_.texts.who;

  auto trigger = device_.ReadTrigger();
  if (!trigger) {
    logger_.errorf("{} 读取触发位失败: {}", who, trigger.error());
    device_.Disconnect();
    logger_.infof("{} 等待3秒后重连...", who);
    clock_.sleepFor(kStationRetryPause);
    return;
  }

  // A trigger that stays high after a Done event fails this test until a low reading has been
  // stored.
  if (*trigger && !device_.lastTriggerState()) {
    switch (onRisingEdge_()) {
      case EventOutcome::Done: break;
      case EventOutcome::Reconnect:
        // The remembered level stays false, so a trigger still set after the reconnect
        // is a rising edge again.
        device_.Disconnect();
        logger_.infof("{} 等待3秒后重连...", who);
        clock_.sleepFor(kStationRetryPause);
        return;
      case EventOutcome::GiveUp:
        // Stored as high so the same trigger does not start the event again after the pause.
        device_.setLastTriggerState(true);
        clock_.sleepFor(policy_.giveUpPause);
        return;
    }
  }
  device_.setLastTriggerState(*trigger);
  clock_.sleepFor(policy_.pollInterval);
}

TriggerStation::EventHandler memoryBarcodeEvent(BarcodeDevice& device, std::string who, bool rereadAfterFailure,
                                                Logger& logger, ReportFn report) {
  // The device and logger are held by reference and must outlive the handler, while `who` and
  // `report` are moved into it.
  return [&device, who = std::move(who), rereadAfterFailure, &logger, report = std::move(report)] {
    logger.infof("{} 检测到触发信号，开始读取条码...", who);
    auto barcode = device.ReadBarcodeString();
    if (!barcode) {
      logger.errorf("{} 读取条码失败: {}", who, barcode.error());
      // With Done the loop stores the high level, so one failed read ends the matter for this
      // trigger.
      return rereadAfterFailure ? EventOutcome::Reconnect : EventOutcome::Done;
    }
    if (barcode->empty()) {
      logger.warnf("{} 读取到的条码为空", who);
    } else {
      logger.infof("{} 读取到条码: {}", who, *barcode);
      report(*barcode, "");
    }
    return EventOutcome::Done;
  };
}
