/*
 * Runs shell commands and turns the printed result of the Python exposition parser into names and
 * samples. The text goes through a temporary file that lasts until the parsing ends.
 */
#include "metrics/exposition_parser.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <utility>

#include "support/temp_dir.h"

CommandRun runCommand(const std::string& command) {
  CommandRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A command killed by a signal is not ok either, since it has no exit status.
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

Parsed parseExposition(const std::string& text) {
  TempDir dir;
  const std::string file = (dir.path() / "scrape.txt").string();
  std::ofstream(file, std::ios::binary) << text;
  const std::string command =
      "/usr/bin/python3 " SCANBRIDGE_SOURCE_DIR "/tests/metrics/parse_exposition.py '" + file + "' 2>&1";
  CommandRun run = runCommand(command);
  Parsed parsed;
  parsed.ok = run.ok;
  parsed.output = std::move(run.output);
  if (!parsed.ok) return parsed;
  constexpr std::string_view kName = "#name\t";
  size_t at = 0;
  while (at < parsed.output.size()) {
    const size_t end = parsed.output.find('\n', at);
    const std::string line = parsed.output.substr(at, end - at);
    // A last line without a newline is still read: end is npos, so substr took the rest and this
    // ends the loop.
    at = end == std::string::npos ? parsed.output.size() : end + 1;
    if (line.starts_with(kName)) {
      parsed.names.insert(line.substr(kName.size()));
      continue;
    }
    const size_t tab = line.find('\t');
    // Splits at the first tab, so "a{}", a tab and "2" give samples["a{}"] = 2.
    if (tab != std::string::npos) parsed.samples[line.substr(0, tab)] = std::stod(line.substr(tab + 1));
  }
  return parsed;
}
