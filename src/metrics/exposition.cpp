/*
 * Turns the service's live counters into two answers: the Prometheus text of a scrape and the JSON
 * body and HTTP status of a health check. Both first run the optional refresh hook and then read
 * the same Sources, so they agree on which links are in use and on how the age of the last pass is
 * measured. For a scrape, a collector builds metric families from the current values, and they are
 * joined to a build-information gauge before serializing. Nothing is kept between calls: registry,
 * collector and families live for one answer.
 */
#include "metrics/exposition.h"

#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <prometheus/collectable.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace metrics {
namespace {

// The counting parts never wait: every counter and gauge is one lock-free atomic.
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free);

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Both the per-link series and the health body walk this list, so a link missing here appears in
// neither. Its order is the order of the series within a family.
constexpr std::array kLinks{LinkId::Plc, LinkId::Scanner, LinkId::Camera, LinkId::Wms};

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The library stores values as double, so counts stay exact up to 2^53.
ClientMetric counterValue(uint64_t value) {
  ClientMetric m;
  m.counter.value = static_cast<double>(value);
  return m;
}

ClientMetric gaugeValue(double value) {
  ClientMetric m;
  m.gauge.value = value;
  return m;
}

// Prometheus buckets are cumulative while h.bucket(i) holds only its own range, so the counts are
// summed on the way. With own counts 3, 2, 0 and 1 above the last bound, the buckets become 3, 5,
// 5 and 6 (+Inf).
ClientMetric histogramValue(const LatencyHistogram& h) {
  ClientMetric m;
  uint64_t cumulative = 0;
  for (size_t i = 0; i < LatencyHistogram::kBounds.size(); ++i) {
    cumulative += h.bucket(i);
    m.histogram.bucket.push_back({cumulative, seconds(LatencyHistogram::kBounds[i])});
  }
  // The index just past the bounds holds the samples above the last bound; they go into the +Inf
  // bucket.
  cumulative += h.bucket(LatencyHistogram::kBounds.size());
  m.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
  // Taken from the running sum, not from a separate counter, so the count equals the +Inf bucket
  // even while other threads record samples.
  m.histogram.sample_count = cumulative;
  m.histogram.sample_sum = static_cast<double>(h.sumNanos()) / 1e9;
  return m;
}

// Age in seconds of a Unix-seconds stamp, 0 when the stamp is 0 (nothing there).
double ageOf(int64_t unixSeconds, Clock::WallTime now) {
  // Without this check an empty stamp would show as an age of more than fifty years.
  if (unixSeconds == 0) return 0;
  const double age = std::chrono::duration<double>(now.time_since_epoch()).count() - static_cast<double>(unixSeconds);
  // A stamp ahead of the wall clock, for instance after the clock was set back, gives 0 instead of
  // a negative age. A stamp 10 s in the past gives about 10, one 5 s in the future gives 0.
  return age > 0 ? age : 0;
}

// Before the first completed pass the stamp is 0 and the time counts from the start, so a loop
// that never finishes a pass still goes over the stall limit. The monotonic clock keeps changes of
// the wall clock out of the result; s.started has to come from that same clock.
std::chrono::nanoseconds sinceLastPass(const Sources& s) {
  const int64_t last = s.metrics.lastCycleMonoNanos.value();
  const Clock::MonoTime lastPass = last == 0 ? s.started : Clock::MonoTime(std::chrono::nanoseconds(last));
  return s.clock.monotonic() - lastPass;
}

// Turns the atomics into metric families on every Collect.
class MetricsCollector final : public prometheus::Collectable {
 public:
  explicit MetricsCollector(const Sources& sources) : s_(sources) {}

  // Values are read one after another while the service keeps counting, so related families in one
  // scrape can differ by an event that happened in between.
  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> out;
    // A starting capacity, not a limit: 30 families are always made, and the handshake and the box
    // counter add two each.
    out.reserve(32);
    const Metrics& m = s_.metrics;
    perLink(out, "scanbridge_link_up",
            "Whether the link is connected (1) or not (0); for the WMS, whether its last answer showed it working. "
            "No series before the link's first use.",
            MetricType::Gauge, [](const LinkMetrics& l) -> std::optional<ClientMetric> {
              // An empty optional makes perLink leave the series out, so an unused link is not
              // mistaken for one that is down.
              if (l.up.value() == kLinkUnknown) return std::nullopt;
              return gaugeValue(static_cast<double>(l.up.value()));
            });
    perLink(out, "scanbridge_link_connect_attempts_total",
            "Connections the service opened or tried to open to the device.", MetricType::Counter,
            [](const LinkMetrics& l) { return counterValue(l.connectAttempts.value()); });
    perLink(out, "scanbridge_link_connect_failures_total", "Connection attempts that failed.", MetricType::Counter,
            [](const LinkMetrics& l) { return counterValue(l.connectFailures.value()); });
    perLink(out, "scanbridge_link_request_duration_seconds",
            "Round-trip time of one request: trigger or barcode read, scanner read, camera shot confirmation, WMS "
            "exchange.",
            MetricType::Histogram, [](const LinkMetrics& l) { return histogramValue(l.requestDuration); });

    counter(out, "scanbridge_trigger_reads_total", "Trigger reads, failed ones included.", m.triggerReads);
    counter(out, "scanbridge_trigger_read_failures_total", "Trigger reads that failed.", m.triggerReadFailures);
    counter(out, "scanbridge_rising_edges_total", "Rising edges of the trigger: containers that arrived.",
            m.risingEdges);
    counter(out, "scanbridge_barcodes_read_total", "Non-empty barcodes read and accepted.", m.barcodesRead);
    counter(out, "scanbridge_barcodes_empty_total", "Barcode reads that gave an empty text.", m.barcodesEmpty);
    counter(out, "scanbridge_barcode_read_failures_total", "Barcode read attempts that failed.", m.barcodeReadFailures);
    counter(out, "scanbridge_barcode_pattern_mismatches_total",
            "Scanner replies discarded because the barcode pattern did not match.", m.patternMismatches);
    counter(out, "scanbridge_reports_sent_total", "Reports the WMS accepted.", m.reportsSent);
    counter(out, "scanbridge_report_attempts_failed_total", "Report attempts that failed (each retry counts).",
            m.reportAttemptsFailed);
    counter(out, "scanbridge_reports_given_up_total",
            "Reports given up after the last attempt and written to the undelivered-reports journal.",
            m.reportsGivenUp);
    counter(out, "scanbridge_reports_redelivered_total", "Journalled reports delivered later.", m.reportsRedelivered);
    counter(out, "scanbridge_reports_rejected_total", "Journalled reports the WMS refused for good.",
            m.reportsRejected);
    wmsConfigFault(out, m.wmsConfigFaultStatus.value());
    gauge(out, "scanbridge_journal_backlog_entries", "Reports waiting in the undelivered-reports journal.",
          static_cast<double>(m.journalEntries.value()));
    gauge(out, "scanbridge_journal_backlog_bytes", "Bytes of the reports waiting in the undelivered-reports journal.",
          static_cast<double>(m.journalBytes.value()));
    gauge(out, "scanbridge_journal_rejected_entries",
          "Records in rejected.jsonl: reports the WMS refused for good, waiting for a person.",
          static_cast<double>(m.journalRejectedEntries.value()));
    gauge(out, "scanbridge_journal_held_entries",
          "Reports given up that the undelivered-reports journal could not take yet, held in memory: lost if the "
          "process ends; the redelivery sends them meanwhile.",
          static_cast<double>(m.journalHeldEntries.value()));
    counter(out, "scanbridge_journal_append_failures_total",
            "Reports the undelivered-reports journal could not take when given up (held in memory until it can).",
            m.journalAppendFailures);
    gauge(out, "scanbridge_journal_oldest_entry_age_seconds",
          "Age of the oldest report waiting in the journal; 0 when it is empty.",
          ageOf(m.journalOldestUnixSeconds.value(), s_.clock.now()));
    counter(out, "scanbridge_shots_taken_total", "Photos taken and archived.", m.shotsTaken);
    counter(out, "scanbridge_shots_failed_total", "Photo requests that ended without a photo.", m.shotsFailed);
    // Without the handshake its families are left out altogether instead of showing zeros that
    // look like a handshake that never writes.
    if (s_.handshake) {
      MetricFamily writes{"scanbridge_handshake_writes_total",
                          "Handshake codes written to the PLC, by result; a failed write is made again next pass.",
                          MetricType::Counter,
                          {}};
      // Both results get a series even at 0, so the failed one exists before the first failure.
      for (const auto& [result, value] : {std::pair{"ok", m.handshakeWrites.value()},
                                          std::pair{"failed", m.handshakeWriteFailures.value()}}) {
        ClientMetric metric = counterValue(value);
        metric.label.push_back({"result", result});
        writes.metric.push_back(std::move(metric));
      }
      out.push_back(std::move(writes));
      out.push_back({"scanbridge_handshake_final_code_seconds",
                     "Time from reading a rising edge to the box's final code being in the PLC.",
                     MetricType::Histogram,
                     {histogramValue(m.handshakeFinal)}});
    }
    if (s_.boxCounter) {
      counter(out, "scanbridge_boxes_missed_total",
              "Boxes the PLC's box counter counted between two rising edges that the station never saw.",
              m.boxesMissed);
      counter(out, "scanbridge_box_counter_read_failures_total", "Box counter reads that failed.",
              m.boxCounterReadFailures);
    }
    // These two counts come from the logger itself, not from Metrics. A line the output refused
    // counts as lost even when it reached standard error instead.
    counter(out, "scanbridge_log_lines_written_total", "Log lines written to the log output.",
            s_.logger.linesWritten());
    counter(out, "scanbridge_log_lines_lost_total", "Log lines the log output could not take.", s_.logger.linesLost());
    // Dividing as double keeps the milliseconds: 1500 becomes 1.5.
    const int64_t lastEvent = m.lastEventUnixMillis.value();
    gauge(out, "scanbridge_last_event_timestamp_seconds",
          "Unix time of the latest rising edge of the trigger; 0 before the first.",
          static_cast<double>(lastEvent) / 1000.0);
    // The same calculation as in checkHealth, so an alert comparing this gauge with the stall
    // limit below follows the rule behind the 503.
    gauge(out, "scanbridge_station_last_pass_age_seconds", "Time since the station loop last completed a pass.",
          seconds(sinceLastPass(s_)));
    gauge(out, "scanbridge_station_stall_limit_seconds",
          "Longest a pass may legitimately take; beyond it /healthz answers 503.", seconds(s_.stallLimit));
    return out;
  }

 private:
  // Calls `make` for each link in use and adds the link label to what it returns. `make` may
  // return a plain ClientMetric or an optional one; an empty optional skips that link. The family
  // is added even when no link gave a series.
  template <class Make>
  void perLink(std::vector<MetricFamily>& out, std::string name, std::string help, MetricType type, Make make) const {
    MetricFamily family{std::move(name), std::move(help), type, {}};
    for (LinkId id : kLinks) {
      if (!s_.linksInUse[static_cast<size_t>(id)]) continue;
      std::optional<ClientMetric> metric = make(s_.metrics.link(id));
      if (!metric) continue;
      metric->label.push_back({"link", std::string(linkName(id))});
      family.metric.push_back(std::move(*metric));
    }
    out.push_back(std::move(family));
  }
  static void counter(std::vector<MetricFamily>& out, std::string name, std::string help, uint64_t value) {
    out.push_back({std::move(name), std::move(help), MetricType::Counter, {counterValue(value)}});
  }
  static void counter(std::vector<MetricFamily>& out, std::string name, std::string help, const MetricCounter& c) {
    counter(out, std::move(name), std::move(help), c.value());
  }
  static void gauge(std::vector<MetricFamily>& out, std::string name, std::string help, double value) {
    out.push_back({std::move(name), std::move(help), MetricType::Gauge, {gaugeValue(value)}});
  }
  // One series labelled with the status while the fault lasts, none otherwise.
  static void wmsConfigFault(std::vector<MetricFamily>& out, int64_t status) {
    MetricFamily family{"scanbridge_wms_config_fault",
                        "1 while the WMS answers with a status that points at a set-up fault (wrong URL, credentials "
                        "or proxy) and the redelivery pauses; the label names the status.",
                        MetricType::Gauge,
                        {}};
    // Status 0 stands for no fault. With 401 the family holds one series of value 1 labelled
    // status="401"; a different status replaces that series, so there are never two at once.
    if (status != 0) {
      ClientMetric metric = gaugeValue(1);
      metric.label.push_back({"status", std::to_string(status)});
      family.metric.push_back(std::move(metric));
    }
    out.push_back(std::move(family));
  }

  // Held by reference: the Sources must outlive the collector. scrapeText keeps to this by using a
  // temporary collector within its own call.
  const Sources& s_;
};

}  // namespace

// The result is indexed by the numeric value of LinkId, the way perLink and checkHealth look it
// up.
std::array<bool, kLinkCount> linksInUse(const Config& config) {
  std::array<bool, kLinkCount> used{};
  const bool scanner = stationKind(config.Protocol) == StationKind::Scanner;
  used[static_cast<size_t>(LinkId::Plc)] = true;
  used[static_cast<size_t>(LinkId::Wms)] = true;
  used[static_cast<size_t>(LinkId::Scanner)] = scanner;
  // The camera link counts as used on a scanner station with its camera enabled, and on a station
  // of any kind once the HTTP server is enabled.
  used[static_cast<size_t>(LinkId::Camera)] = (scanner && config.Scanner.EnableCamera) || config.HttpServer.Enabled;
  return used;
}

std::string scrapeText(const Sources& sources) {
  // Runs before any value is read, so whatever the hook updates is already in this answer.
  if (sources.refresh) sources.refresh();
  // The build information is a fixed gauge of the library's own kind; the rest comes
  // from the atomics through the collector.
  prometheus::Registry registry;
  prometheus::BuildGauge()
      .Name("scanbridge_build_info")
      .Help("Always 1; the labels name the running version and station protocol.")
      .Register(registry)
      .Add({{"version", sources.version}, {"protocol", sources.protocol}})
      .Set(1);
  // Collect returns the families by value, so they can be extended here; the build information
  // stays first in the text.
  std::vector<MetricFamily> families = registry.Collect();
  std::vector<MetricFamily> counted = MetricsCollector(sources).Collect();
  families.insert(families.end(), std::make_move_iterator(counted.begin()), std::make_move_iterator(counted.end()));
  return prometheus::TextSerializer().Serialize(families);
}

// Only a stall changes the HTTP status to 503. Reports held in memory turn the status text to
// "degraded" but still answer 200, and when both apply "stalled" wins.
Health checkHealth(const Sources& sources) {
  if (sources.refresh) sources.refresh();
  const Metrics& m = sources.metrics;
  // Read once, so the verdict and the age shown in the body always match.
  const std::chrono::nanoseconds age = sinceLastPass(sources);
  // An age exactly equal to the limit is not yet a stall.
  const bool stalled = age > sources.stallLimit;
  const int64_t held = m.journalHeldEntries.value();
  // An explicit object, so that having no links gives {} and not null.
  nlohmann::json links = nlohmann::json::object();
  for (LinkId id : kLinks) {
    if (!sources.linksInUse[static_cast<size_t>(id)]) continue;
    const int64_t up = m.link(id).up.value();
    // Null means the link has not been used yet, which differs from false for a link that is down.
    // Links not in use are left out entirely.
    links[std::string(linkName(id))] = up == kLinkUnknown ? nlohmann::json(nullptr) : nlohmann::json(up == 1);
  }
  nlohmann::json body = {
      // Reports only in memory are not a stall, but not "ok" either.
      {"status", stalled ? "stalled" : held > 0 ? "degraded" : "ok"},
      {"links", links},
      {"last_event", nullptr},
      {"last_pass_age_seconds", seconds(age)},
      {"stall_limit_seconds", seconds(sources.stallLimit)},
      {"backlog",
       {{"entries", m.journalEntries.value()},
        {"rejected", m.journalRejectedEntries.value()},
        {"held", held},
        {"oldest_age_seconds", ageOf(m.journalOldestUnixSeconds.value(), sources.clock.now())}}},
  };
  // last_event stays null until the first rising edge, whereas the scrape's gauge shows 0 for the
  // same state.
  if (const int64_t last = m.lastEventUnixMillis.value(); last != 0) {
    body["last_event"] = static_cast<double>(last) / 1000.0;
  }
  return Health{stalled ? 503 : 200, body.dump() + "\n"};
}

}  // namespace metrics
