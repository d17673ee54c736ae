#include "station/pass_bound.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "core/duration_sum.h"
#include "station/handshake.h"
#include "station/modbus_device.h"
#include "station/modbus_station.h"
#include "station/s7_device.h"
#include "station/scanner_station.h"
#include "station/trigger_loop.h"

namespace {

using std::chrono::nanoseconds;

// Whole seconds, or with one decimal when it is not 0; never in exponent notation.
std::string secondsText(nanoseconds d) {
  const double s = std::chrono::duration<double>(d).count();
  std::string text = fmt::format("{:.1f}", std::round(s * 10) / 10);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// The PLC requests of the handshake and the box counter on a rising edge, each at most
// `request`.
nanoseconds handshakeRequests(const Config& config, nanoseconds request) {
  return saturatingTimes(plcRequestsPerEdge(config), request);
}

}  // namespace

LookAway longestLookAway(const Config& config, const WMSClientOptions& wms, int reportAttempts,
                         const StationDeviceOptions& devices) {
  LookAway out;
  out.reportAttempts = reportAttempts <= 1 ? 1 : reportAttempts;
  out.report = longestReport(wms, out.reportAttempts);
  const StationKind station = stationKind(config.Protocol);
  if (station == StationKind::Scanner) {
    const ScannerOptions& options = devices.scanner;
    out.barcode = longestScannerBarcodeRead(config.Scanner, options);
    // The station's shot may have the shot API's running shot and its waiting ones ahead.
    if (config.Scanner.EnableCamera) {
      out.photo = saturatingTimes(2 + boundedSetting(config.HttpServer.MaxWaitingShots),
                                  longestShot(config.Camera, devices.camera));
    }
    out.poll = modbusPollInterval(config.Scanner.ReadMillis);
    out.trigger = modbus::longestRequest(options.modbus);
    out.handshake = handshakeRequests(config, modbus::longestRequest(options.modbus));
    // The Modbus link re-opens by itself on the next request after its idle close.
    if (out.total() >= options.modbus.idleTimeout) out.reconnect = modbus::longestConnect(options.modbus);
  } else if (station == StationKind::Modbus) {
    const modbus::TransportOptions& options = devices.modbus;
    out.barcode = longestModbusBarcodeRead(options);
    out.poll = modbusPollInterval(config.Modbus.ReadMillis);
    out.trigger = modbus::longestRequest(options);
    out.handshake = handshakeRequests(config, modbus::longestRequest(options));
    if (out.total() >= options.idleTimeout) out.reconnect = modbus::longestConnect(options);
  } else {
    const s7::ClientOptions& options = devices.s7;
    out.barcode = longestS7BarcodeRead(config.S7, options);
    out.poll = s7PollInterval(config.S7);
    out.trigger = s7::longestRequest(options);
    out.handshake = handshakeRequests(config, s7::longestRequest(options));
    // After the idle close the next trigger read fails at once; the station pauses and
    // connects again.
    if (saturatingPlus(out.barcode, out.photo, out.report, out.handshake, out.poll) >= options.idleTimeout) {
      out.reconnect = saturatingPlus(kStationRetryPause, s7::longestConnect(options));
    }
  }
  return out;
}

nanoseconds LookAway::total() const {
  return saturatingPlus(barcode, photo, report, poll, trigger, reconnect, handshake);
}

std::string lookAwayText(const LookAway& a) {
  const std::string handshake =
      a.handshake.count() > 0 ? fmt::format(", handshake {} s", secondsText(a.handshake)) : std::string();
  return fmt::format("{} s (barcode {} s, photo {} s, WMS {} s in {} attempt(s), poll {} s, trigger read {} s, "
                     "reconnect {} s{})",
                     secondsText(a.total()), secondsText(a.barcode), secondsText(a.photo), secondsText(a.report),
                     a.reportAttempts, secondsText(a.poll), secondsText(a.trigger), secondsText(a.reconnect),
                     handshake);
}

nanoseconds longestStationPass(const Config& config, const WMSClientOptions& wms, int reportAttempts,
                               const StationDeviceOptions& devices) {
  const LookAway a = longestLookAway(config, wms, reportAttempts, devices);
  // Connecting the links, the longest pause that can end a pass instead of the poll
  // (the retry pause after a failure), and the event.
  nanoseconds connect{};
  const StationKind station = stationKind(config.Protocol);
  if (station == StationKind::Scanner) {
    connect = saturatingPlus(modbus::longestConnect(devices.scanner.modbus), devices.scanner.connectTimeout);
  } else if (station == StationKind::Modbus) {
    connect = modbus::longestConnect(devices.modbus);
  } else {
    connect = s7::longestConnect(devices.s7);
  }
  const nanoseconds pause = std::max<nanoseconds>(kStationRetryPause, a.poll);
  return saturatingPlus(connect, a.trigger, a.barcode, a.photo, a.report, a.handshake, pause, kStationPassSlack);
}
