// The journal of reports that could not be delivered to the WMS.
//
// When reportToWMS gives up, the report is appended as one JSON line to
// undelivered.jsonl in the log directory, so that no container's arrival is lost and an
// operator can replay it later. Each append opens, writes, fsyncs and closes the file;
// appends from different threads are whole lines (one write with O_APPEND).
#pragma once

#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

inline constexpr std::string_view kUndeliveredJournalName = "undelivered.jsonl";

struct UndeliveredReport {
  Clock::WallTime time;
  std::string_view containerCode;
  std::string_view locationCode;
  std::string_view pictureUrl;
  std::string_view error;
};

// The journal line: {"time":"YYYY-MM-DD hh:mm:ss" (local),"containerCode":…,
// "locationCode":…,"pictureUrl":…,"error":…} and a line feed.
[[nodiscard]] std::string undeliveredLine(const UndeliveredReport& report);

// Appends the report to <directory>/undelivered.jsonl (directory created with parents,
// mode 0755, when missing; empty means the working directory) and returns the file's
// path. Errors: "create directory <dir>: <cause>", "open <path>: <cause>",
// "write <path>: <cause>", "fsync <path>: <cause>".
[[nodiscard]] Result<std::string> appendUndeliveredReport(const std::string& directory,
                                                          const UndeliveredReport& report);
