// Local wall time as people read it in logs, journals and answers: "YYYY-MM-DD hh:mm:ss".
//
// The one formatter of that text, and the one reader of the local times that people,
// URLs and our own files give; the time zone is the process's (localtime_r, mktime).
// Pure functions, thread-safe.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

// Writes the text of `t` into `text`, NUL-terminated. Cheap enough to run for every log
// line: no allocation, no format parsing.
void localTimeText(std::time_t t, char (&text)[20]);

// The text of `when`, to the second (the fraction is dropped).
[[nodiscard]] std::string localTimeText(Clock::WallTime when);

// A local date and time as written, every field within the calendar.
struct LocalDateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The written forms of a local time; a reader names the ones it takes.
enum LocalTimeForm : unsigned {
  kDateAndTime = 1u << 0,  // "YYYY-MM-DD hh:mm:ss"
  kDashedDate = 1u << 1,   // "YYYY-MM-DD": midnight
  kCompactDate = 1u << 2,  // "YYYYMMDD": midnight
};

// `text` in one of `forms` (LocalTimeForm bits), exactly: ASCII digits where digits
// stand, the separators as shown, nothing before or after. The fields must name a real
// date and time: month 01-12, a day the month has (29 February in leap years only),
// hour 00-23, minute and second 00-59. Nothing is normalised: "2026-02-30" is refused,
// not read as 2 March.
[[nodiscard]] std::optional<LocalDateTime> parseLocalDateTime(std::string_view text, unsigned forms);

// The moment of local time `t` in the process's time zone (a time skipped by a change to
// summer time counts as the moment after the change); nothing when the system cannot
// represent it.
[[nodiscard]] std::optional<Clock::WallTime> localTimePoint(const LocalDateTime& t);
