// The service's operational counters, gauges and latency histograms, in plain atomics.
//
// main owns one Metrics for the life of the process and hands a pointer to the parts
// that count (station loop, WMS client, camera client); a null pointer means metrics are
// off and costs one branch. The metrics module reads these values when it is scraped and
// turns them into the exposition format, so no product module depends on the exporter.
//
// Thread-safety: every member may be updated and read from any thread at any time.
// Updates are single relaxed atomic operations (no lock, no allocation): a scrape never
// blocks a writer, and a writer never waits for a scrape. A scrape taken during an update
// may see a histogram's buckets and sum from slightly different instants.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/clock.h"

// The device links a station talks to. Plc is the trigger device (S7 PLC or Modbus TCP).
enum class LinkId : uint8_t { Plc, Scanner, Camera, Wms };
inline constexpr size_t kLinkCount = 4;
// "plc", "scanner", "camera", "wms": the link label of the exported series.
[[nodiscard]] constexpr std::string_view linkName(LinkId link) {
  constexpr std::array<std::string_view, kLinkCount> kNames{"plc", "scanner", "camera", "wms"};
  return kNames[static_cast<size_t>(link)];
}

class MetricCounter {
 public:
  void inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  [[nodiscard]] uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class MetricGauge {
 public:
  MetricGauge() = default;
  explicit MetricGauge(int64_t initial) : value_(initial) {}
  void set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void setIfZero(int64_t v) {
    int64_t zero = 0;
    value_.compare_exchange_strong(zero, v, std::memory_order_relaxed);
  }
  [[nodiscard]] int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Durations in fixed buckets (upper bounds kBounds, plus +Inf), sum kept in nanoseconds.
class LatencyHistogram {
 public:
  static constexpr std::array<std::chrono::microseconds, 14> kBounds{
      std::chrono::microseconds(500), std::chrono::milliseconds(1),   std::chrono::microseconds(2500),
      std::chrono::milliseconds(5),   std::chrono::milliseconds(10),  std::chrono::milliseconds(25),
      std::chrono::milliseconds(50),  std::chrono::milliseconds(100), std::chrono::milliseconds(250),
      std::chrono::milliseconds(500), std::chrono::seconds(1),        std::chrono::microseconds(2500000),
      std::chrono::seconds(5),        std::chrono::seconds(10)};

  void observe(std::chrono::nanoseconds d) {
    size_t i = 0;
    while (i < kBounds.size() && d > kBounds[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sumNanos_.fetch_add(d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0, std::memory_order_relaxed);
  }
  // Observations that fell in bucket i alone (not cumulative); i == kBounds.size() is +Inf.
  [[nodiscard]] uint64_t bucket(size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }
  [[nodiscard]] uint64_t sumNanos() const { return sumNanos_.load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<uint64_t> sumNanos_{0};
};

// The value of LinkMetrics::up before the link was first used: not known yet, so not
// exported (a quiet link after a restart is not a link that is down).
inline constexpr int64_t kLinkUnknown = -1;

struct LinkMetrics {
  // 1 connected / answering soundly, 0 not, kLinkUnknown before the first use.
  MetricGauge up{kLinkUnknown};
  MetricCounter connectAttempts;
  MetricCounter connectFailures;
  LatencyHistogram requestDuration;  // one request and its reply
};

struct Metrics {
  std::array<LinkMetrics, kLinkCount> links;
  [[nodiscard]] LinkMetrics& link(LinkId id) { return links[static_cast<size_t>(id)]; }
  [[nodiscard]] const LinkMetrics& link(LinkId id) const { return links[static_cast<size_t>(id)]; }

  // Station loop.
  MetricCounter triggerReads, triggerReadFailures, risingEdges;
  MetricCounter barcodesRead, barcodesEmpty, barcodeReadFailures, patternMismatches;
  // WMS reports. reportsRedelivered and reportsRejected are fed by the journal's
  // redelivery; the journal gauges below follow the journal files.
  MetricCounter reportsSent, reportAttemptsFailed, reportsGivenUp, reportsRedelivered, reportsRejected;
  // HTTP status of the WMS answer that pauses the redelivery as a fault of the link's set-up
  // (wrong URL, credentials, proxy), 0 while there is none.
  MetricGauge wmsConfigFaultStatus;
  // Camera.
  MetricCounter shotsTaken, shotsFailed;
  // PLC handshake: codes written and writes that failed, and the time from a rising edge
  // being read to its final code being in the PLC. Box counter: boxes the PLC counted
  // that the station never saw, and counter reads that failed.
  MetricCounter handshakeWrites, handshakeWriteFailures;
  LatencyHistogram handshakeFinal;
  MetricCounter boxesMissed, boxCounterReadFailures;

  // Undelivered-reports journal: entries waiting, their bytes, and the wall time (Unix
  // seconds) of the oldest one, 0 when it is empty; records in rejected.jsonl. Set from
  // the files themselves (refreshJournalGauges in wms/), so a change made by hand shows.
  MetricGauge journalEntries, journalBytes, journalOldestUnixSeconds, journalRejectedEntries;
  // Reports the journal could not take at once (held in memory, or lost when that was full).
  MetricCounter journalAppendFailures;
  // Reports held in memory now, given up but not yet in the journal (the disk refused them,
  // or its lock stayed taken); set with the journal gauges.
  MetricGauge journalHeldEntries;
  // Wall time (Unix milliseconds) of the latest rising edge, 0 before the first.
  MetricGauge lastEventUnixMillis;
  // Monotonic time (nanoseconds since the clock's epoch) when the station loop last
  // completed a pass, or started; 0 before that.
  MetricGauge lastCycleMonoNanos;

  void markEvent(Clock::WallTime when) {
    lastEventUnixMillis.set(std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
  }
  void markCycle(Clock::MonoTime when) {
    lastCycleMonoNanos.set(std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count());
  }
  // A report went to the journal: one more entry, the oldest being `when` if it was empty.
  void noteJournalAppend(Clock::WallTime when) {
    journalEntries.add(1);
    journalOldestUnixSeconds.setIfZero(unixSeconds(when));
  }
  // The journal's whole state, as whoever reads or rewrites it knows it (0 entries: empty).
  void setJournalBacklog(int64_t entries, int64_t bytes, Clock::WallTime oldest) {
    journalEntries.set(entries);
    journalBytes.set(bytes);
    journalOldestUnixSeconds.set(entries > 0 ? unixSeconds(oldest) : 0);
  }

  static int64_t unixSeconds(Clock::WallTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
};
