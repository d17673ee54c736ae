// The line's bookkeeping: the boxes played, the reports the WMS received for each (and
// for barcodes it never played), the first trigger read that saw each box, and the
// summary figures (missing, duplicated, unknown, latencies).
//
// Thread-safe: the devices' threads record trigger reads and reports while the line's
// thread adds boxes and waits on `sync.mu`. Every state member is guarded by it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "linesim/common/device_sync.h"
#include "linesim/line/line.h"

namespace linesim {

using LineMono = std::chrono::steady_clock;
using LineWall = std::chrono::system_clock;

// Milliseconds from `from` to `to`.
[[nodiscard]] double msBetween(LineMono::time_point from, LineMono::time_point to);
// Nearest-rank percentile of a non-empty list.
[[nodiscard]] double percentile(std::vector<double> values, double q);

struct LineBooks {
  struct Receipt {
    LineMono::time_point at;
    LineWall::time_point wall;
    std::string pictureUrl;
  };
  struct Box {
    std::string barcode;
    LineMono::time_point raised;
    LineWall::time_point raisedWall;
    std::optional<LineMono::time_point> firstSetRead;  // first trigger read answered "set"
    std::vector<Receipt> receipts;
    size_t printed = 0;  // receipts already on the console
    bool shot = false;   // the line took its picture (camera without a shot command)
    // Handshake: the box is done with (code read, or none), and whether its code has been
    // printed on a line without a report.
    bool settled = false;
    std::optional<uint16_t> code;
    bool settledPrinted = false;
  };

  // Waiting, and the guard of everything below.
  DeviceSync sync;
  int stopRequests GUARDED_BY(sync.mu) = 0;
  bool stationSeen GUARDED_BY(sync.mu) = false;  // a trigger read was served
  std::vector<Box> boxes GUARDED_BY(sync.mu);
  std::map<std::string, size_t> byBarcode GUARDED_BY(sync.mu);
  std::optional<size_t> up GUARDED_BY(sync.mu);  // the box whose trigger is raised
  std::vector<std::pair<std::string, Receipt>> unknown GUARDED_BY(sync.mu);
  size_t unknownPrinted GUARDED_BY(sync.mu) = 0;

  // A trigger read served by the PLC or Modbus device, answered set or not.
  void onTriggerRead(bool set) EXCLUDES(sync.mu);
  // A report the WMS received, for `barcode` (the body itself when it was not the
  // service's JSON).
  void onReport(const std::string& barcode, const std::string& pictureUrl) EXCLUDES(sync.mu);
  // A new box whose trigger rises now; it becomes the box that is up. Returns when.
  LineMono::time_point raise(const std::string& barcode) EXCLUDES(sync.mu);
  // Handshake: the box that is up is done with `code` (none: no answer).
  void settle(std::optional<uint16_t> code) EXCLUDES(sync.mu);
  void lower() EXCLUDES(sync.mu);
  void requestStop() EXCLUDES(sync.mu);
  // Every box has at least one report.
  [[nodiscard]] bool allReported() const REQUIRES(sync.mu);

  // The figures of the run so far; `archived` says whether a picture URL names a file of
  // the archive, `camera` whether the line has one (a report without a picture counts),
  // `handshake` whether the boxes' codes are counted.
  [[nodiscard]] LineSummary summarize(const std::function<bool(const std::string&)>& archived, bool camera,
                                      bool handshake) const EXCLUDES(sync.mu);
};

}  // namespace linesim
