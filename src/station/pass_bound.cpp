#include "station/pass_bound.h"

#include <algorithm>
#include <cstdint>

#include "camera/camera_client.h"
#include "modbus/modbus_tcp.h"
#include "s7/s7_client.h"
#include "station/modbus_station.h"
#include "station/scanner_device.h"
#include "station/trigger_loop.h"
#include "wms/report.h"

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A count or a number of seconds from the file, kept within 0..one day so sums stay small.
int64_t clamped(int64_t value) { return std::clamp<int64_t>(value, 0, 24 * 3600); }

// The longest photo: every attempt connecting, sending and reading to their limits and
// waiting the whole file time-out, with the 1-second pause between attempts.
nanoseconds longestShot(const Config& config) {
  const CameraConfig& c = config.Camera;
  const CameraOptions options;
  const int64_t attempts = clamped(cameraShotAttempts(c));
  const nanoseconds io = options.readTimeoutUnit * clamped(c.ReadTimeoutSeconds);
  // The pickup waits wait_for_file_seconds, then scans every 2 seconds up to the time-out.
  const nanoseconds fileWait = seconds(std::max(clamped(c.WaitForFileSeconds), clamped(c.WaitForFileTimeout)) + 2);
  return attempts * (options.connectTimeout + 2 * io + fileWait + seconds(1));
}

}  // namespace

nanoseconds longestStationPass(const Config& config, const WMSClientOptions& wms) {
  const nanoseconds report = longestReport(wms);
  const nanoseconds pause = std::max<nanoseconds>({kStationRetryPause, seconds(1)});
  nanoseconds pass{};
  const StationKind station = stationKind(config.Protocol);
  if (station == StationKind::Scanner) {
    const ScannerConfig& s = config.Scanner;
    const ScannerOptions options;
    const int64_t attempts = clamped(scannerReadAttempts(s));
    const nanoseconds io = options.readTimeoutUnit * clamped(s.ReadTimeoutSeconds);
    // Connect both links, read the trigger, then every read attempt sending and reading
    // to the limit, reconnecting the scanner and pausing a second.
    const nanoseconds attempt = 2 * io + options.connectTimeout + seconds(1);
    pass = options.modbus.timeout + options.connectTimeout + options.modbus.timeout + attempts * attempt;
    // The shot API's running shot and its waiting ones may all go first.
    if (s.EnableCamera) pass += (2 + clamped(config.HttpServer.MaxWaitingShots)) * longestShot(config);
    pass += report + std::max<nanoseconds>(pause, modbusPollInterval(s.ReadMillis));
  } else if (station == StationKind::Modbus) {
    const modbus::TransportOptions options;
    // Connect, trigger read, barcode read, report, then the longest pause.
    pass = 3 * options.timeout + report + std::max<nanoseconds>(pause, modbusPollInterval(config.Modbus.ReadMillis));
  } else {
    const s7::ClientOptions options;
    // The connect makes three exchanges (TCP, transport and session set-up), each with
    // the time-out; then trigger read, barcode read, report and the 1-second poll.
    pass = 3 * options.timeout + 2 * options.timeout + report + pause;
  }
  return pass + kStationPassSlack;
}
