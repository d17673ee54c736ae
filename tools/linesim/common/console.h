// What the linesim commands share: reading numbers and options from the command line,
// printing whole lines from several threads, reading commands from standard input, and
// waiting for Ctrl-C.
#pragma once

#include <signal.h>

#include <climits>
#include <functional>
#include <string>
#include <string_view>

#include "core/mutex.h"

namespace linesim {

// The whole of `text` as a number in `base` (0: decimal, or hex with 0x) within
// [min, max]; false for anything else, `out` untouched.
[[nodiscard]] bool parseNumber(std::string_view text, long long& out, long long min = LLONG_MIN,
                               long long max = LLONG_MAX, int base = 10);

// Standard output shared by the command loop and the devices' threads.
class Console {
 public:
  // Writes `text` and a line feed as one piece and flushes.
  void say(std::string_view text) EXCLUDES(mu_);

 private:
  Mutex mu_;
};

// The options of a command, walked one at a time:
//   for (ArgReader args(argc, argv); args.next();) {
//     if (args.value("--host", host)) {} else if (args.number("--port", 0, 65535, port)) {} else ...
//   }
class ArgReader {
 public:
  // argv[0] is the command's own name and is skipped.
  ArgReader(int argc, char** argv) : argc_(argc), argv_(argv) {}
  // Moves to the next option; false when there is none.
  bool next() { return ++at_ < argc_; }
  [[nodiscard]] std::string_view arg() const { return argv_[at_]; }
  [[nodiscard]] bool is(std::string_view name) const { return arg() == name; }
  [[nodiscard]] bool help() const { return is("--help") || is("-h"); }
  // "NAME VALUE": true, with the value taken, when the option is NAME and a value follows.
  bool value(std::string_view name, std::string& out);
  // "NAME VALUE": true, with the value taken, when the option is NAME and `accept`
  // takes the value that follows; otherwise nothing is taken.
  bool value(std::string_view name, const std::function<bool(const char* value)>& accept);
  // "NAME NUMBER": as value(), when the value is also a number within [min, max] (in
  // `base`, as parseNumber() reads it).
  bool number(std::string_view name, long long min, long long max, long long& out, int base = 10);

 private:
  int argc_;
  char** argv_;
  int at_ = 0;
};

// Runs `command` on each line of standard input until it returns false (then 0 is
// returned); when standard input ends, the devices keep serving until the process is
// stopped, and this does not return.
int runCommands(const std::function<bool(const std::string& line)>& command);

// "linesim KIND: MESSAGE" on standard error; returns 1, the exit status of a device
// that could not start.
int startFailed(std::string_view kind, std::string_view message);

// SIGINT and SIGTERM, blocked in every thread started after construction, so that only
// wait() or poll() sees them.
class StopSignals {
 public:
  StopSignals();
  // Blocks until one arrives.
  void wait();
  // Waits up to 100 ms for one; true when it arrived.
  bool poll();

 private:
  sigset_t set_;
};

}  // namespace linesim
