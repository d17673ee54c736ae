/*
 * Turns request header texts into decisions about a reply, and file facts into header texts.
 * planRanges stands alone and falls back to the whole file for whatever it cannot read, so a
 * malformed Range header never becomes an error. checkPreconditions and ifRangeAllows both rest on
 * parseHttpDate and compare its result with the file's modification time in whole seconds. They
 * treat an unreadable date differently: the first ignores the condition, the second refuses the
 * range.
 */
#include "http/http_headers.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/ascii.h"

namespace http {

namespace {

// More ranges than this in one request are not worth a multipart answer; the file is
// sent whole instead (as when the ranges add up to more than the file).
constexpr size_t kMaxRanges = 100;

// Decimal digits only; values past uint64 saturate (they are past any file's end).
std::optional<uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. Once saturated, the
    // value stays at the maximum for every further digit, but the loop goes on so that a later
    // non-digit is still refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      value = std::numeric_limits<uint64_t>::max();
    } else {
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace

// One malformed element discards the whole header, even after good ones: "bytes=0-9,x" gives
// Whole. A well-formed element that lies beyond the file is merely left out.
RangePlan planRanges(std::string_view header, uint64_t size) {
  RangePlan whole;
  if (header.empty()) return whole;
  const size_t eq = header.find('=');
  if (eq == std::string_view::npos || !equalsIgnoringCase(trimBlanks(header.substr(0, eq)), "bytes")) return whole;
  std::string_view rest = header.substr(eq + 1);
  std::vector<ByteRange> ranges;
  size_t elements = 0;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view element = trimBlanks(rest.substr(0, comma));
    if (!element.empty()) {
      if (++elements > kMaxRanges) return whole;
      const size_t dash = element.find('-');
      if (dash == std::string_view::npos) return whole;
      const std::string_view first = trimBlanks(element.substr(0, dash));
      const std::string_view last = trimBlanks(element.substr(dash + 1));
      // The suffix form asks for the last n bytes: "-500" of 2000 bytes gives start 1500, length
      // 500, and of 300 bytes the entire file. "-0" is well formed but adds no range.
      if (first.empty()) {
        const auto n = parseDigits(last);
        if (!n) return whole;
        if (*n > 0 && size > 0) {
          const uint64_t length = std::min(*n, size);
          ranges.push_back({size - length, length});
        }
      } else {
        const auto start = parseDigits(first);
        if (!start) return whole;
        std::optional<uint64_t> end;
        if (!last.empty()) {
          end = parseDigits(last);
          if (!end || *end < *start) return whole;
        }
        if (*start < size) {
          // The end in the header is inclusive, hence the + 1 below: "900-2000" of 1000 bytes
          // stops at 999 and has length 100. size - 1 cannot wrap, because start < size means the
          // size is at least 1.
          const uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
          ranges.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (elements == 0) return whole;
  // Reached when each element was well formed but none fits, as for any valid range of an empty
  // file.
  if (ranges.empty()) return {RangeKind::Unsatisfiable, {}};
  // Overlapping ranges could multiply the bytes sent; the whole file is cheaper.
  uint64_t sum = 0;
  for (const ByteRange& r : ranges) sum += r.length;
  // A sum equal to the size is still Partial: "0-49,50-99" of 100 bytes stays two ranges, while
  // "0-,0-" adds up to 200 and is sent whole.
  if (sum > size) return whole;
  return {RangeKind::Partial, std::move(ranges)};
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  const std::string s(trimBlanks(text));
  // IMF-fixdate, the obsolete RFC 850 form, and asctime's form. The process runs in the
  // "C" locale, so day and month names are English.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // A fresh tm for each form, so that fields filled by a failed attempt do not leak into the
    // next.
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    // The form must use up the whole text, so trailing characters make it fail. timegm reads the
    // fields as UTC, where mktime would apply the local time zone.
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

std::string formatHttpDate(int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The arrays are indexed by tm_wday and tm_mon, which count from 0 for Sunday and January, so
  // their order matters. 0 formats as "Thu, 01 Jan 1970 00:00:00 GMT".
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view contentTypeFor(std::string_view fileName) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"log", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"mp4", "video/mp4"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
  };
  const size_t dot = fileName.rfind('.');
  const size_t slash = fileName.rfind('/');
  // The dot must belong to the last path segment: "a.d/readme" has no extension. Only the text
  // after the last dot counts, so "x.tar.gz" is application/gzip.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = fileName.substr(dot + 1);
    for (const auto& [e, type] : kTypes) {
      if (equalsIgnoringCase(ext, e)) return type;
    }
  }
  return "application/octet-stream";
}

namespace {

// True when the comma-separated entity-tag list is "*".
bool isStar(std::string_view list) { return trimBlanks(list) == "*"; }

}  // namespace

// Within each pair the first header silences the second: with If-Match present,
// If-Unmodified-Since is not read, and If-None-Match returns before If-Modified-Since is looked
// at, even when it does not match.
Precondition checkPreconditions(const Conditionals& h, int64_t mtime) {
  if (!h.ifMatch.empty()) {
    if (!isStar(h.ifMatch)) return Precondition::Failed;
  } else if (!h.ifUnmodifiedSince.empty()) {
    const auto since = parseHttpDate(h.ifUnmodifiedSince);
    if (since && mtime > *since) return Precondition::Failed;
  }
  if (!h.ifNoneMatch.empty()) {
    return isStar(h.ifNoneMatch) ? Precondition::NotModified : Precondition::Proceed;
  }
  if (!h.ifModifiedSince.empty()) {
    const auto since = parseHttpDate(h.ifModifiedSince);
    // An equal time counts as unchanged, as when a client sends back the date it was given: with
    // mtime 1000, a date of 1000 gives NotModified and 999 gives Proceed.
    if (since && mtime <= *since) return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

bool ifRangeAllows(std::string_view ifRange, int64_t mtime) {
  ifRange = trimBlanks(ifRange);
  if (ifRange.empty()) return true;
  if (ifRange.starts_with('"') || ifRange.starts_with("W/")) return false;  // no entity tags here
  const auto date = parseHttpDate(ifRange);
  // Needs the exact second, not merely a later date: the parts a client already holds must come
  // from this very state of the file. An unreadable date yields false.
  return date && *date == mtime;
}

}  // namespace http
