/*
 * Turns one container's event record into a line of JSON and back, and supplies the time
 * arithmetic and day file names that go with it. EventLog::append stores what eventLine builds,
 * under the name eventFileName gives; lookUpEvents hands stored lines to parseEventLine. Writer
 * and reader share the two name tables, so an outcome is spelled the same both ways. Reading is
 * stricter than writing: types and several ranges are checked, and the first member that fails
 * ends the parse with an error naming it. No state is kept between calls.
 */
#include "events/event_record.h"

#include <array>
#include <cmath>
#include <ctime>
#include <exception>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json_reading.h"
#include "core/json_string.h"
#include "core/local_time.h"

namespace {

// These spellings are stored in the day files. Changing one makes lines already written fail to
// parse as an unknown shot.
constexpr std::array<std::pair<ShotOutcome, std::string_view>, 3> kShotNames{{
    {ShotOutcome::Off, "off"},
    {ShotOutcome::Taken, "taken"},
    {ShotOutcome::Failed, "failed"},
}};

// A new outcome needs a row here and a larger array size. Without the row it is written as
// "unknown", which valueOf finds in neither table, so the line is refused on reading.
constexpr std::array<std::pair<WmsOutcome, std::string_view>, 7> kWmsNames{{
    {WmsOutcome::Delivered, "delivered"},
    {WmsOutcome::Journaled, "journaled"},
    {WmsOutcome::Held, "held"},
    {WmsOutcome::NotSent, "not_sent"},
    {WmsOutcome::Redelivered, "redelivered"},
    {WmsOutcome::Rejected, "rejected"},
    {WmsOutcome::Missed, "missed"},
}};

template <typename Enum, size_t N>
std::string_view nameOf(const std::array<std::pair<Enum, std::string_view>, N>& names, Enum value) {
  for (const auto& [v, name] : names) {
    if (v == value) return name;
  }
  return "unknown";
}

template <typename Enum, size_t N>
bool valueOf(const std::array<std::pair<Enum, std::string_view>, N>& names, std::string_view name, Enum& out) {
  for (const auto& [v, n] : names) {
    if (n == name) {
      out = v;
      return true;
    }
  }
  return false;
}

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view cutAtCharacter(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so it moves back to that character's lead byte. With limit 1024 and a
  // three-byte character at 1022..1024, end goes from 1024 to 1022 and the whole character is left
  // out.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A duration in milliseconds with microsecond resolution; never NaN or infinite in JSON.
void appendMillis(std::string& out, double ms) {
  // JSON has no spelling for NaN or infinity, and one such token would make the whole line
  // unparsable.
  if (!std::isfinite(ms) || ms < 0) ms = 0;
  fmt::format_to(std::back_inserter(out), "{:.3f}", ms);
}

// Begins with a comma, so a first member must already be in `out`. The name is not escaped: pass
// only plain literals.
void appendMember(std::string& out, std::string_view name) {
  out += ",\"";
  out += name;
  out += "\":";
}

}  // namespace

std::string_view shotOutcomeName(ShotOutcome outcome) { return nameOf(kShotNames, outcome); }
std::string_view wmsOutcomeName(WmsOutcome outcome) { return nameOf(kWmsNames, outcome); }

int64_t epochMillis(Clock::WallTime when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

std::time_t floorEpochSeconds(int64_t ms) {
  // Division truncates toward zero, so a negative remainder needs one second less: -1 ms gives 0 -
  // 1 = -1, while -1000 ms has no remainder and stays -1.
  return static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
}

std::string triggerTimeText(int64_t triggerMs) {
  // Nineteen characters of "YYYY-MM-DD hh:mm:ss" and the terminator.
  char text[20];
  localTimeText(floorEpochSeconds(triggerMs), text);
  // Adding 1000 keeps the fraction in 0..999 and in step with the floored second: -1 ms is second
  // -1 with fraction 999.
  return fmt::format("{}.{:03}", text, (triggerMs % 1000 + 1000) % 1000);
}

std::string eventLine(const EventRecord& record) {
  std::string out;
  out.reserve(256 + record.barcode.size() + record.photo.size() + record.detail.size());
  // The local time of the trigger, to the millisecond, for people reading the file.
  fmt::format_to(std::back_inserter(out), "{{\"trigger\":{},\"time\":\"{}\"", record.triggerMs,
                 triggerTimeText(record.triggerMs));
  appendMember(out, "station");
  appendJsonString(out, record.station);
  appendMember(out, "locCode");
  appendJsonString(out, record.locCode);
  appendMember(out, "barcode");
  // Cut before escaping, so the limit counts raw bytes and cannot split an escape sequence.
  appendJsonString(out, cutAtCharacter(record.barcode, kMaxEventText));
  appendMember(out, "photo");
  appendJsonString(out, cutAtCharacter(record.photo, kMaxEventText));
  appendMember(out, "shot");
  appendJsonString(out, shotOutcomeName(record.shot));
  appendMember(out, "wms");
  appendJsonString(out, wmsOutcomeName(record.wms));
  fmt::format_to(std::back_inserter(out), ",\"attempts\":{}", record.attempts);
  appendMember(out, "detail");
  appendJsonString(out, cutAtCharacter(record.detail, kMaxEventText));
  appendMember(out, "latencyMs");
  appendMillis(out, record.latencyMs);
  appendMember(out, "stationMs");
  appendMillis(out, record.stationMs);
  if (record.ackCode >= 0) {
    fmt::format_to(std::back_inserter(out), ",\"ackCode\":{},\"ackWritten\":{}", record.ackCode, record.ackWritten);
  }
  // The reader takes these three only within 0..65535, so a Missed record must have its counters
  // set: the default -1 would be written, and the line then refused.
  if (record.wms == WmsOutcome::Missed) {
    fmt::format_to(std::back_inserter(out), ",\"boxCounter\":{},\"boxCounterBefore\":{},\"missed\":{}",
                   record.boxCounter, record.boxCounterBefore, record.missed);
  }
  // The feed must stay the last byte and the only one: EventLog::append drops exactly one byte for
  // its listener, and ReverseLineReader takes a line without it as cut.
  out += "}\n";
  return out;
}

Result<EventRecord> parseEventLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(line);
  } catch (const std::exception& e) {
    return fail(fmt::format("not JSON: {}", jsonErrorCause(e.what())));
  }
  if (!value.is_object()) return fail("not a JSON object");
  const auto missing = [](std::string_view member) {
    return fail(fmt::format("{} is missing or has the wrong type", member));
  };
  EventRecord record;
  // An absent or null member leaves `out` untouched and passes only when optional; a value of
  // another type fails either way.
  const auto text = [&value](const char* member, std::string& out, bool required) {
    const auto it = value.find(member);
    if (it == value.end() || it->is_null()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  const auto it = value.find("trigger");
  if (it == value.end() || !it->is_number_integer()) return missing("trigger");
  record.triggerMs = it->get<int64_t>();
  if (!text("station", record.station, true)) return missing("station");
  if (!text("barcode", record.barcode, true)) return missing("barcode");
  if (!text("locCode", record.locCode, false)) return missing("locCode");
  if (!text("photo", record.photo, false)) return missing("photo");
  if (!text("detail", record.detail, false)) return missing("detail");
  std::string name;
  if (!text("wms", name, true)) return missing("wms");
  if (!valueOf(kWmsNames, name, record.wms)) return fail(fmt::format("unknown wms {}", name));
  // An absent shot leaves `name` as it was, so without this the wms name, say "delivered", would
  // be looked up as a shot and refused.
  name.clear();
  if (!text("shot", name, false)) return missing("shot");
  if (!name.empty() && !valueOf(kShotNames, name, record.shot)) return fail(fmt::format("unknown shot {}", name));
  if (const auto a = value.find("attempts"); a != value.end() && !a->is_null()) {
    if (!a->is_number_integer()) return missing("attempts");
    const int64_t attempts = a->get<int64_t>();
    // Checked before the narrowing to int, so the cast cannot change the value.
    if (attempts < 0 || attempts > 1'000'000) return missing("attempts");
    record.attempts = static_cast<int>(attempts);
  }
  const auto millis = [&value](const char* member, double& out) {
    const auto m = value.find(member);
    if (m == value.end() || m->is_null()) return true;
    // Whole numbers pass too, so a hand-written 36 reads as 36.0.
    if (!m->is_number()) return false;
    out = m->get<double>();
    return true;
  };
  if (!millis("latencyMs", record.latencyMs)) return missing("latencyMs");
  if (!millis("stationMs", record.stationMs)) return missing("stationMs");
  // Optional whole numbers: absent or null keep the default.
  const auto whole = [&value](const char* member, int64_t least, int64_t most, auto& out) {
    const auto m = value.find(member);
    if (m == value.end() || m->is_null()) return true;
    if (!m->is_number_integer()) return false;
    const auto n = m->get<int64_t>();
    if (n < least || n > most) return false;
    out = static_cast<std::remove_reference_t<decltype(out)>>(n);
    return true;
  };
  if (!whole("ackCode", 0, 0xFFFF, record.ackCode)) return missing("ackCode");
  if (const auto w = value.find("ackWritten"); w != value.end() && !w->is_null()) {
    if (!w->is_boolean()) return missing("ackWritten");
    record.ackWritten = w->get<bool>();
  }
  if (!whole("boxCounter", 0, 0xFFFF, record.boxCounter)) return missing("boxCounter");
  if (!whole("boxCounterBefore", 0, 0xFFFF, record.boxCounterBefore)) return missing("boxCounterBefore");
  if (!whole("missed", 0, 0xFFFF, record.missed)) return missing("missed");
  return record;
}

std::string eventFileName(Clock::WallTime when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Zero padding gives names of equal length whose text order is date order, which dayFiles relies
  // on to sort and to compare with the first day.
  return fmt::format("{:04}{:02}{:02}.jsonl", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}
