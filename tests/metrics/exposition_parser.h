// Reads a Prometheus text exposition with prometheus_client's parser (parse_exposition.py),
// so that a malformed line fails a test; shared by the metrics and the app tests.
#pragma once

#include <map>
#include <set>
#include <string>

struct Parsed {
  bool ok = false;
  std::string output;                     // the parser's complaint when not ok
  std::map<std::string, double> samples;  // `name{labels}` -> value
  // Every series name a query may use, also for families without samples: a gauge's name,
  // a counter's with _total, a histogram's _bucket, _count and _sum.
  std::set<std::string> names;
};

// Runs the exposition `text` through the parser (/usr/bin/python3).
[[nodiscard]] Parsed parseExposition(const std::string& text);

// Runs a shell command line; whether it exited with status 0, and what it printed
// (standard error included when the command line sends it there).
struct CommandRun {
  bool ok = false;
  std::string output;
};
[[nodiscard]] CommandRun runCommand(const std::string& command);
