#include "core/version.h"

// Newest entry first. Each entry: "## <short commit> <date time offset>", a one-line
// summary, then optional indented or bulleted detail lines; entries are separated by
// one blank line. The version text is the newest heading and its summary.
const std::string_view kReleaseNotes = R"(
## d87c791 2026-12-17 01:06:29 +0000
feat: declare the station client sources
  the S7 and Modbus device clients get their own source files in the station module

## 6f04033 2026-12-17 01:05:19 +0000
- project skeleton: build, errors and clock, logger and JSON line encoder
  - TCP stream with deadlines and the loopback simulator server
  - station placeholders that log their start line and idle
)";

std::string versionStringOf(std::string_view notes) {
  std::string text;
  size_t start = 0;
  for (int piece = 0; piece < 3; ++piece) {
    const size_t end = notes.find('\n', start);
    const std::string_view line = notes.substr(start, end == std::string_view::npos ? notes.size() - start : end - start);
    if (!line.empty()) {
      if (!text.empty()) text.push_back(' ');
      text.append(line);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return text;
}

std::string GetVersionString() { return versionStringOf(kReleaseNotes); }
