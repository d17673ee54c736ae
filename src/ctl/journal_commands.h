// The journal commands of `scanbridgectl journal`: what waits in the undelivered-reports
// journal of a configuration's log.directory, and moving rejected reports back into it.
//
//   journal status [FILE]          backlog (entries, bytes, oldest time), the reports the
//                                  running service holds in memory (service_health.h),
//                                  rejected count and the newest rejection's reason
//   journal list [FILE]            the pending entries as JSON lines, oldest first
//   journal retry-rejected [FILE] [--reason TEXT] [--since TIME]
//                                  moves the rejected entries whose reason contains TEXT
//                                  and that were rejected at or after TIME ("YYYY-MM-DD"
//                                  or "YYYY-MM-DD hh:mm:ss", local, a real date and time:
//                                  core/local_time.h) back into the journal
//
// Lines of the files are shown with control characters and bytes that are not UTF-8
// escaped as "\xNN"; status counts pending entries as list shows them (blank lines are
// not entries).
//
// FILE is the configuration (default config.json); a relative log.directory is taken from
// the directory that holds it. status and list only read, without locks; retry-rejected
// appends under the journal's lock, so a running service picks the entries up. Stateless.
#pragma once

#include <string_view>
#include <vector>

#include "ctl/config_check.h"

// `args` are the words after "journal". Status 0 done, 1 failure (err says why), 2 usage.
[[nodiscard]] CheckOutcome runJournalCommand(const std::vector<std::string_view>& args);

inline constexpr std::string_view kJournalUsage =
    "       scanbridgectl journal status [FILE]          what waits in the undelivered-reports journal\n"
    "       scanbridgectl journal list [FILE]            the pending entries as JSON lines\n"
    "       scanbridgectl journal retry-rejected [FILE] [--reason TEXT] [--since TIME]\n"
    "                                                    move rejected entries back into the journal\n";
