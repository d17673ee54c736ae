/*
 * Looks up the recorded events of a barcode and prints each as a readable line or, with --json, as
 * its stored line. The words become a text query, the configuration supplies the days kept and the
 * log directory, and only then is the query checked and run. A configuration that cannot be loaded
 * is therefore reported before a bad --days or --limit. Records go to `out`, notes and counts to
 * `err`, so the output can be piped.
 */
#include "ctl/trace_command.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/json_string.h"
#include "ctl/config_file.h"
#include "events/event_query.h"

namespace {

struct Options {
  EventQueryText query;
  std::string file = std::string(kConfigFileName);
  bool json = false;
};

std::optional<Options> parseArgs(const std::vector<std::string_view>& args) {
  // The first bare word is the barcode, the second the configuration file, and a third is refused.
  // Values of --days and --limit stay text here; makeEventQuery judges them.
  Options o;
  bool haveFile = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--json") {
      o.json = true;
    } else if (a == "--days" || a == "--limit") {
      if (i + 1 >= args.size()) return std::nullopt;
      (a == "--days" ? o.query.days : o.query.limit) = std::string(args[++i]);
    } else if (a.starts_with("--")) {
      return std::nullopt;
    } else if (!o.query.barcode) {
      o.query.barcode = std::string(a);
    } else if (!haveFile) {
      o.file = a;
      haveFile = true;
    } else {
      return std::nullopt;
    }
  }
  if (!o.query.barcode) return std::nullopt;
  return o;
}

// The record as one line people read.
std::string describe(const EventRecord& r) {
  std::string out = fmt::format("{}  {}  ", triggerTimeText(r.triggerMs), jsonString(r.station));
  appendJsonString(out, r.barcode);
  fmt::format_to(std::back_inserter(out), "  wms={} attempts={}  photo=", wmsOutcomeName(r.wms), r.attempts);
  // A quoted value is the photo recorded for the event; an unquoted word is the shot's outcome,
  // shown when there is no photo.
  if (r.photo.empty()) {
    out += shotOutcomeName(r.shot);
  } else {
    appendJsonString(out, r.photo);
  }
  fmt::format_to(std::back_inserter(out), "  latency={:.1f}ms", r.latencyMs);
  // The final code written to the PLC, with the handshake on.
  if (r.ackCode >= 0) fmt::format_to(std::back_inserter(out), "  plc={}{}", r.ackCode, r.ackWritten ? "" : "(not written)");
  if (!r.detail.empty()) {
    out += "  detail=";
    appendJsonString(out, r.detail);
  }
  out += '\n';
  return out;
}

}  // namespace

CheckOutcome runTraceCommand(const std::vector<std::string_view>& args, Clock& clock) {
  const std::optional<Options> options = parseArgs(args);
  // The usage lines, the first one starting "usage: scanbridgectl trace".
  const std::string usage = "usage:" + std::string(kTraceUsage.substr(std::string_view("usage:").size()));
  if (!options) return CheckOutcome{2, "", usage};
  const Result<Config> config = loadConfigBesideFile(options->file);
  if (!config) return CheckOutcome{1, "", fmt::format("加载配置文件失败: {}\n", config.error().message)};
  const Result<EventQuery> query = makeEventQuery(options->query, config->Events.KeepDays);
  if (!query) return CheckOutcome{2, "", query.error().message + "\n" + usage};
  const std::string dir = eventsDirectory(config->Log.Directory);
  const Result<EventLookup> found = lookUpEvents(dir, *query, clock.now());
  if (!found) return CheckOutcome{1, "", found.error().message + "\n"};

  CheckOutcome outcome;
  for (const std::string& note : query->notes) outcome.err += fmt::format("note: {}\n", note);
  for (const FoundEvent& event : found->records) {
    if (options->json) {
      outcome.out.append(event.line).push_back('\n');
    } else {
      outcome.out += describe(event.record);
    }
  }
  if (found->skipped > 0) outcome.err += fmt::format("skipped {} unreadable lines\n", found->skipped);
  // Finding nothing is status 1 even though the lookup itself worked, so a script can test for a
  // match without reading the output.
  if (found->records.empty()) {
    outcome.status = 1;
    outcome.err += fmt::format("no records whose barcode contains {} in the last {} days in {}\n",
                               jsonString(query->barcode), query->days, dir);
  }
  return outcome;
}
