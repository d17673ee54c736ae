#include "station/pass_bound.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "camera/camera_client.h"
#include "modbus/modbus_tcp.h"
#include "s7/s7_client.h"
#include "s7/telegrams.h"
#include "station/modbus_station.h"
#include "station/scanner_device.h"
#include "station/trigger_loop.h"

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A count or a number of seconds from the file, kept within 0..one day.
int64_t clamped(int64_t value) { return std::clamp<int64_t>(value, 0, kMaxSettingSeconds); }

// Sums and multiples of durations that stop at the largest one instead of wrapping: a
// day's worth of attempts of a day each is already beyond what nanoseconds hold.
nanoseconds plus(nanoseconds a, nanoseconds b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    return a.count() < 0 ? nanoseconds::min() : nanoseconds::max();
  }
  return nanoseconds(sum);
}
template <class... More>
nanoseconds plus(nanoseconds a, nanoseconds b, More... more) {
  return plus(plus(a, b), more...);
}
nanoseconds times(int64_t n, nanoseconds d) {
  int64_t product = 0;
  if (__builtin_mul_overflow(n, d.count(), &product)) {
    return (n < 0) != (d.count() < 0) ? nanoseconds::min() : nanoseconds::max();
  }
  return nanoseconds(product);
}

// The longest photo: every attempt connecting, sending and reading to their limits and
// waiting the whole file time-out, with the 1-second pause between attempts.
nanoseconds longestShot(const Config& config) {
  const CameraConfig& c = config.Camera;
  const CameraOptions options;
  const int64_t attempts = clamped(cameraShotAttempts(c));
  const nanoseconds io = times(clamped(c.ReadTimeoutSeconds), options.readTimeoutUnit);
  // The pickup waits wait_for_file_seconds, then scans every 2 seconds up to the time-out.
  const nanoseconds fileWait = seconds(std::max(clamped(c.WaitForFileSeconds), clamped(c.WaitForFileTimeout)) + 2);
  return times(attempts, plus(options.connectTimeout, times(2, io), fileWait, seconds(1)));
}

// Data-block reads of a barcode: the string is read in chunks that fit the PDU we ask
// the PLC for (a PLC that grants a smaller one makes more).
int64_t s7BarcodeReads(const S7Config& s7) {
  const int64_t chunk = s7::kRequestedPdu - s7::kReadOverhead;
  return std::max<int64_t>(1, (clamped(s7.StringMaxLength) + chunk - 1) / chunk);
}

// PLC requests a rising edge adds: Busy and the final code with the handshake on, the box
// counter read with the counter on.
int64_t plcHandshakeRequests(const Config& config) {
  return (handshakeConfigured(config) ? 2 : 0) + (boxCounterConfigured(config) ? 1 : 0);
}

// Whole seconds, or with one decimal when it is not 0; never in exponent notation.
std::string secondsText(nanoseconds d) {
  const double s = std::chrono::duration<double>(d).count();
  std::string text = fmt::format("{:.1f}", std::round(s * 10) / 10);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

}  // namespace

LookAway longestLookAway(const Config& config, const WMSClientOptions& wms, int reportAttempts) {
  LookAway out;
  out.reportAttempts = reportAttempts <= 1 ? 1 : reportAttempts;
  out.report = longestReport(wms, out.reportAttempts);
  const StationKind station = stationKind(config.Protocol);
  if (station == StationKind::Scanner) {
    const ScannerConfig& s = config.Scanner;
    const ScannerOptions options;
    const int64_t attempts = clamped(scannerReadAttempts(s));
    const nanoseconds io = times(clamped(s.ReadTimeoutSeconds), options.readTimeoutUnit);
    // Every read attempt sending and reading to the limit, reconnecting the scanner and
    // pausing a second.
    out.barcode = times(attempts, plus(times(2, io), options.connectTimeout, seconds(1)));
    // The shot API's running shot and its waiting ones may all go first.
    if (s.EnableCamera) out.photo = times(2 + clamped(config.HttpServer.MaxWaitingShots), longestShot(config));
    out.poll = modbusPollInterval(s.ReadMillis);
    out.trigger = options.modbus.timeout;
    // The Modbus link re-opens by itself on the next request after its idle close.
    out.handshake = times(plcHandshakeRequests(config), options.modbus.timeout);
    if (out.total() >= options.modbus.idleTimeout) out.reconnect = options.modbus.timeout;
  } else if (station == StationKind::Modbus) {
    const modbus::TransportOptions options;
    out.barcode = options.timeout;
    out.poll = modbusPollInterval(config.Modbus.ReadMillis);
    out.trigger = options.timeout;
    out.handshake = times(plcHandshakeRequests(config), options.timeout);
    if (out.total() >= options.idleTimeout) out.reconnect = options.timeout;
  } else {
    const s7::ClientOptions options;
    out.barcode = times(s7BarcodeReads(config.S7), options.timeout);
    out.poll = s7PollInterval(config.S7);
    out.trigger = options.timeout;
    out.handshake = times(plcHandshakeRequests(config), options.timeout);
    // After the idle close the next trigger read fails at once; the station waits 3 s
    // and connects again (TCP, transport and session set-up, each with the time-out).
    if (plus(out.barcode, out.photo, out.report, out.handshake, out.poll) >= options.idleTimeout) {
      out.reconnect = kStationRetryPause + 3 * options.timeout;
    }
  }
  return out;
}

nanoseconds LookAway::total() const { return plus(barcode, photo, report, poll, trigger, reconnect, handshake); }

std::string lookAwayText(const LookAway& a) {
  const std::string handshake =
      a.handshake.count() > 0 ? fmt::format(", handshake {} s", secondsText(a.handshake)) : std::string();
  return fmt::format("{} s (barcode {} s, photo {} s, WMS {} s in {} attempt(s), poll {} s, trigger read {} s, "
                     "reconnect {} s{})",
                     secondsText(a.total()), secondsText(a.barcode), secondsText(a.photo), secondsText(a.report),
                     a.reportAttempts, secondsText(a.poll), secondsText(a.trigger), secondsText(a.reconnect),
                     handshake);
}

nanoseconds longestStationPass(const Config& config, const WMSClientOptions& wms, int reportAttempts) {
  const LookAway a = longestLookAway(config, wms, reportAttempts);
  // Connecting the links, the longest pause that can end a pass instead of the poll
  // (3 s after a failure), and the event.
  nanoseconds connect{};
  const StationKind station = stationKind(config.Protocol);
  if (station == StationKind::Scanner) {
    const ScannerOptions options;
    connect = options.modbus.timeout + options.connectTimeout;
  } else if (station == StationKind::Modbus) {
    connect = modbus::TransportOptions{}.timeout;
  } else {
    connect = 3 * s7::ClientOptions{}.timeout;
  }
  const nanoseconds pause = std::max<nanoseconds>(kStationRetryPause, a.poll);
  return plus(connect, a.trigger, a.barcode, a.photo, a.report, a.handshake, pause, kStationPassSlack);
}
