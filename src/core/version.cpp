/*
 * Holds the release notes as one text compiled into the program and cuts the version text from its
 * beginning. SCANBRIDGE_BUILD_NOTE stands directly before the raw literal, so it has to expand to
 * a string literal for the two to join. GetVersionString() passes that text to versionStringOf(),
 * which looks at nothing past the third line, so changing entries further down leaves the version
 * text alone. buildVersion() does not go through the notes. The header has to come before the
 * definition of kReleaseNotes: its extern declaration gives the constant external linkage, which a
 * const at namespace scope otherwise lacks.
 */
#include "core/version.h"

#include "core/build_version.h"

// Newest entry first. Each entry: "## <short commit> <date time offset>", a one-line
// summary, then optional indented or bulleted detail lines; entries are separated by
// one blank line. The version text is the newest heading and its summary.
//
// The newest entry is generated for the commit this program was built from (see
// cmake/build_version.cmake), so the version text names the build; the written entries
// below it record what each revision changed.
const std::string_view kReleaseNotes = SCANBRIDGE_BUILD_NOTE R"(
## 9aad338 2026-12-17 10:15:37 +0000
test: fuzz targets for every parser of outside bytes; thread start failures are errors
  - configuration, WMS answer, scanner stream, static files and gallery page
  - config.json must be a regular file; scripts/fuzz.sh runs every target longer

## 3322eb2 2026-12-17 10:07:39 +0000
feat: Prometheus metrics and a health check on a listener of their own
  - metrics.enabled/host/port; /metrics and /healthz

## 90a6351 2026-12-17 10:01:05 +0000
fix: a photo written in the same clock tick as the shot command is taken

## 2a80777 2026-12-17 09:52:00 +0000
feat: linesim line plays a whole line from the service's configuration
  - scripts/run.sh starts the simulated line with the service; --no-sim runs it alone

## fbb99bf 2026-12-17 09:51:28 +0000
feat: undelivered reports are redelivered once the WMS answers again
  - wms.redeliver; refused entries move to rejected.jsonl; journal writes are fsynced

## cba788e 2026-12-17 09:35:48 +0000
feat: scanbridgectl check-config and version; a Debian package with a systemd unit
  - the service reports ready and its last container to systemd

## 45f94de 2026-12-17 09:08:51 +0000
fix: the HTTP service stops, not the process, when its idle sweep cannot start

## 822ea51 2026-12-17 07:38:01 +0000
feat: scanner station with a TCP barcode scanner, pattern filter, photo and report
  - replies capped at 64 KiB; linesim scanner

## 8180bf5 2026-12-17 07:31:52 +0000
feat: HTTP picture service with a photo gallery and the shot API
  - at most 1,000 connections; idle ones closed after 120 s

## a1f5ee1 2026-12-17 07:05:52 +0000
refactor: errors carry a kind; one home for UTF-8, ASCII, path and file helpers
  - WMS reports send no Accept header

## fdbeb01 2026-12-17 06:28:11 +0000
feat: camera client, photo pickup and dated archive; linesim camera
  - shots never interleave; an archived photo is never overwritten

## 611bbdd 2026-12-17 06:12:24 +0000
refactor: one library per module; lock annotations checked by a clang build

## 9b5f479 2026-12-17 06:00:33 +0000
refactor: one station loop for every station; shared parts handed in by main
  - one idle closer for the S7 and Modbus connections

## 04b7b1e 2026-12-17 02:39:11 +0000
fix: a streaming peer can no longer hold a Modbus request past its deadline
  - the WMS client follows only 301/302/303/307/308 and decodes only gzip answers
  - the configuration and WMS answer readers accept all valid JSON

## a22aa9d 2026-12-17 02:23:58 +0000
test: fuzz targets and a ThreadSanitizer build run with every test run

## a7187b4 2026-12-17 02:14:48 +0000
perf: table-driven JSON escaper; Modbus simulator wakes waiters only when there are any

## 671c030 2026-12-17 02:00:52 +0000
feat: sample configuration on the simulators' ports, operator README

## 9d6ee65 2026-12-17 01:47:23 +0000
test: open failures of the configuration file; nothing listens while the HTTP service is off

## 49db827 2026-12-17 01:44:40 +0000
refactor: WMS client checks the URL only when it changes
  valid UTF-8 answers are parsed without a copy

## 5481d34 2026-12-17 01:39:26 +0000
test: WMS connection reuse and a report round-trip benchmark

## 847b38b 2026-12-17 01:36:50 +0000
feat: release notes with the revisions so far
  the configuration load error is written to the console as it is

## 705a9ad 2026-12-17 01:33:54 +0000
fix: Modbus idle timer is no longer woken by every request
  - round-trip benchmark and reply fuzzer

## 1a72920 2026-12-17 01:32:24 +0000
test: S7 trigger read benchmark and reply fuzz target

## ad310a3 2026-12-17 01:32:06 +0000
refactor: logger formats messages on the stack and the time text once per second

## ab95ed7 2026-12-17 01:19:03 +0000
test: Modbus client and station against an independent Modbus TCP server

## 5a2c633 2026-12-17 01:17:46 +0000
test: WMS client against the loopback WMS simulator

## 66a75b1 2026-12-17 01:16:32 +0000
feat: S7 PLC simulator for ISO-on-TCP
  tests of the S7 telegrams, the client and the station loop

## 9c0d587 2026-12-17 01:14:42 +0000
test: start-up of the service binary end to end
  bad configuration files, log directory failures, the start lines and the station chosen per protocol

## 38f6ec8 2026-12-17 01:12:48 +0000
feat: WMS simulator with recorded requests and scripted answers

## 668f6df 2026-12-17 01:12:24 +0000
feat: configuration decoding and defaults, release notes and version text
  keys in any ASCII case, later duplicates win, null keeps the zero value
  integers only as whole 64-bit numbers, nothing read after the first value

## 58afd7d 2026-12-17 01:11:32 +0000
feat: Modbus device simulator with faults on command

## e01c43f 2026-12-17 01:11:28 +0000
feat: rotating log writer with gzip retention and daily rotation at local midnight

## d5a7913 2026-12-17 01:11:06 +0000
feat: WMS report client with retries

## 0b527a8 2026-12-17 01:11:04 +0000
feat: S7 client over ISO-on-TCP and the S7 station loop

## 5efb516 2026-12-17 01:08:23 +0000
feat: Modbus TCP client with idle close and the Modbus station loop

## 7207229 2026-12-17 01:07:27 +0000
- README with the run and test commands

## d87c791 2026-12-17 01:06:29 +0000
- declare the station client sources
  the S7 and Modbus device clients get their own source files in the station module

## 6f04033 2026-12-17 01:05:19 +0000
- project skeleton: build, errors and clock, logger and JSON line encoder
  - TCP stream with deadlines and the loopback simulator server
  - station placeholders that log their start line and idle
)";

// Walks the notes through views and copies only the lines that hold text into the result. For
// "\n## a\nb\n\n## c" the three pieces are "", "## a" and "b", which give "## a b". Without the
// leading line feed they are "## a", "b" and "", and the blank line between entries keeps the next
// heading out, so the text is the same. Empty notes give an empty string.
std::string versionStringOf(std::string_view notes) {
  std::string text;
  size_t start = 0;
  // The limit counts the pieces looked at, not those kept. An empty piece uses up a turn too, so a
  // second blank line at the top would push the summary out of the version text.
  for (int piece = 0; piece < 3; ++piece) {
    const size_t end = notes.find('\n', start);
    // A piece with no line feed after it runs to the end of the notes. When the notes end in a
    // line feed, start can equal notes.size() here, which substr() accepts and answers with an
    // empty view.
    const std::string_view line =
        notes.substr(start, end == std::string_view::npos ? notes.size() - start : end - start);
    if (!line.empty()) {
      // The space goes in only when text already precedes it, so a dropped first piece leaves no
      // blank at the front.
      if (!text.empty()) text.push_back(' ');
      text.append(line);
    }
    // npos is the largest size_t, so end + 1 would wrap to 0 and the next turn would read the
    // notes from the start again: "a" would come out as "a a a".
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return text;
}

// Nothing is cached: each call cuts the text anew and the caller owns the string it gets.
std::string GetVersionString() { return versionStringOf(kReleaseNotes); }

std::string_view buildVersion() { return kBuildVersion; }
