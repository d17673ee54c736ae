/*
 * Answers look-ups of stored event records with JSON. route() picks out requests for kEventsPath,
 * refuses methods other than GET and HEAD, and passes the raw query to answer(), which runs
 * parseEventsQuery, makeEventQuery and lookUpEvents in that order. The first step that fails ends
 * the request: 400 for the two that read parameters, 500 for the look-up. Success and failure both
 * leave through jsonAnswer and so carry the same basic headers.
 */
#include "http/events_api.h"

#include <fmt/format.h>

#include "core/json_string.h"
#include "http/path_clean.h"

namespace http {

namespace {

ApiAnswer jsonAnswer(unsigned status, std::string body) {
  ApiAnswer answer{status, std::move(body), {}};
  answer.headers = {{"Content-Type", "application/json"},
                    {"X-Content-Type-Options", "nosniff"},
                    // Every answer is the state of the files now.
                    {"Cache-Control", "no-store"}};
  return answer;
}

// appendJsonString has to write the surrounding quotes itself, as none are added here.
ApiAnswer errorAnswer(unsigned status, std::string_view message) {
  std::string body = R"({"error":)";
  appendJsonString(body, message);
  body += "}\n";
  return jsonAnswer(status, std::move(body));
}

// A query component decoded: "+" is a space, then percent escapes.
Result<std::string> decodeComponent(std::string_view raw) {
  std::string plus(raw);
  // This must run before percentDecode: "%2B" then still ends up as a plus sign, while the other
  // order would turn it into a space.
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  return percentDecode(plus);
}

}  // namespace

Result<EventQueryText> parseEventsQuery(std::string_view rawQuery) {
  EventQueryText text;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    const size_t eq = pair.find('=');
    const auto name = decodeComponent(pair.substr(0, eq));
    if (!name) continue;  // not one of ours, whatever it is
    std::optional<std::string>* slot = *name == "barcode" ? &text.barcode
                                       : *name == "days"  ? &text.days
                                       : *name == "limit" ? &text.limit
                                       : *name == "since" ? &text.since
                                                          : nullptr;
    // A repeated parameter is dropped before its value is decoded, so "days=7&days=%zz" gives 7
    // and no error.
    if (slot == nullptr || slot->has_value()) continue;
    // A name without "=" counts as given with an empty value: "barcode" reads the same as
    // "barcode=".
    auto value = decodeComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return failf("{}: {}", *name, value.error().message);
    *slot = std::move(*value);
  }
  return text;
}

EventsApi::EventsApi(std::string eventsDir, int64_t keepDays, Clock& clock)
    : eventsDir_(std::move(eventsDir)), keepDays_(keepDays), clock_(clock) {}

std::optional<ApiAnswer> EventsApi::route(std::string_view method, std::string_view rawTarget) const {
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path.
  const size_t question = rawTarget.find('?');
  const auto path = percentDecode(rawTarget.substr(0, question));
  if (!path || *path != kEventsPath) return std::nullopt;
  if (method != "GET" && method != "HEAD") {
    ApiAnswer refused = errorAnswer(405, "method not allowed");
    refused.headers.emplace_back("Allow", "GET, HEAD");
    return refused;
  }
  return answer(question == std::string_view::npos ? std::string_view() : rawTarget.substr(question + 1));
}

ApiAnswer EventsApi::answer(std::string_view rawQuery) const {
  const auto text = parseEventsQuery(rawQuery);
  if (!text) return errorAnswer(400, text.error().message);
  const auto query = makeEventQuery(*text, keepDays_);
  if (!query) return errorAnswer(400, query.error().message);
  const auto found = lookUpEvents(eventsDir_, *query, clock_.now());
  if (!found) return errorAnswer(500, found.error().message);

  // Only a reservation: 128 for the fixed text and one comma per record. Long notes simply make
  // the string grow.
  size_t size = 128;
  for (const FoundEvent& event : found->records) size += event.line.size() + 1;
  std::string body;
  body.reserve(size);
  body += R"({"records":[)";
  for (size_t i = 0; i < found->records.size(); ++i) {
    if (i > 0) body += ',';
    // Stored lines parsed as records, so each is a JSON object as it stands.
    body += found->records[i].line;
  }
  fmt::format_to(std::back_inserter(body), R"(],"days":{},"limit":{},"notes":[)", query->days, query->limit);
  for (size_t i = 0; i < query->notes.size(); ++i) {
    if (i > 0) body += ',';
    appendJsonString(body, query->notes[i]);
  }
  // In a format string "}}" prints one brace, so a count of 3 ends the body with "skipped":3}.
  fmt::format_to(std::back_inserter(body), R"(],"skipped":{}}})", found->skipped);
  body += '\n';
  return jsonAnswer(200, std::move(body));
}

}  // namespace http
