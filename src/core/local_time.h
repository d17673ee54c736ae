// Local wall time as people read it in logs, journals and answers: "YYYY-MM-DD hh:mm:ss".
//
// The one formatter of that text; the time zone is the process's (localtime_r). Pure
// functions, thread-safe.
#pragma once

#include <ctime>
#include <string>

#include "core/clock.h"

// Writes the text of `t` into `text`, NUL-terminated. Cheap enough to run for every log
// line: no allocation, no format parsing.
void localTimeText(std::time_t t, char (&text)[20]);

// The text of `when`, to the second (the fraction is dropped).
[[nodiscard]] std::string localTimeText(Clock::WallTime when);
