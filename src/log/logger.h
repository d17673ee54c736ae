// The process logger: leveled, one JSON object per line.
//
// One Logger exists per process (built by setupLogger in log/setup.h) and is passed by
// reference to every component; it is thread-safe. A call whose level is above the
// threshold returns before formatting anything. Each entry is built and handed to the
// sink in one write under one lock, so lines from different threads never mix.
//
// Two call forms: logf(level, "fmt {}", args...) with fmt's format syntax, and
// log(level, values...) whose message joins the values' text forms, with one space only
// between two neighbouring values that are both not texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/error.h"
#include "core/metrics.h"
#include "core/mutex.h"

enum class LogLevel : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
[[nodiscard]] std::string_view levelText(LogLevel level);

// Lower-cases `word` and matches it against panic, fatal, error, warn, warning, info,
// debug, trace; anything else (empty, misspelt, padded with spaces) gives Info.
[[nodiscard]] LogLevel parseLogLevel(std::string_view word);

// Where finished lines go. write() receives one whole line, ending in a line feed.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual Status write(std::string_view line) = 0;
};

// A list of bytes in its default text form: decimal numbers in brackets, "[0 1]".
[[nodiscard]] std::string bytesText(std::span<const uint8_t> bytes);

// The JSON line of one entry: {"level":…,"msg":…,"time":"YYYY-MM-DD hh:mm:ss"} and a
// line feed, the time in the host's local time zone. Appended to `out`.
void appendLogLine(std::string& out, LogLevel level, std::string_view message, Clock::WallTime when);

class Logger {
 public:
  // Starts with standard error as output and threshold Info.
  explicit Logger(Clock& clock = Clock::real());

  // Replaces the output; nullptr means standard error.
  void setOutput(std::shared_ptr<LogSink> sink);
  void setLevel(LogLevel level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  [[nodiscard]] LogLevel level() const { return static_cast<LogLevel>(level_.load(std::memory_order_relaxed)); }
  [[nodiscard]] bool enabled(LogLevel level) const {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }

  template <class... Args>
  void logf(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level)) return;
    // Formatted on the stack: most messages fit, so no allocation per line.
    fmt::memory_buffer message;
    fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
    write(level, std::string_view(message.data(), message.size()));
  }

  template <class... Values>
  void log(LogLevel level, const Values&... values) {
    if (!enabled(level)) return;
    std::string message;
    bool previousIsText = true;
    bool first = true;
    (appendValue(message, values, first, previousIsText), ...);
    write(level, message);
  }

  template <class... Args>
  void infof(fmt::format_string<Args...> format, Args&&... args) {
    logf(LogLevel::Info, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void errorf(fmt::format_string<Args...> format, Args&&... args) {
    logf(LogLevel::Error, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warnf(fmt::format_string<Args...> format, Args&&... args) {
    logf(LogLevel::Warning, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void debugf(fmt::format_string<Args...> format, Args&&... args) {
    logf(LogLevel::Debug, format, std::forward<Args>(args)...);
  }
  // Writes the entry at level fatal when the threshold lets it through, then ends the
  // process with exit status 1 whatever the threshold.
  template <class... Args>
  [[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(LogLevel::Fatal)) write(LogLevel::Fatal, fmt::format(format, std::forward<Args>(args)...));
    exitProcess();
  }

  // Writes one entry with an already formatted message (no threshold check).
  void write(LogLevel level, std::string_view message);

  // Entries the output took, and entries it refused (written to standard error
  // instead, or not at all), since the logger was made.
  [[nodiscard]] uint64_t linesWritten() const { return linesWritten_.value(); }
  [[nodiscard]] uint64_t linesLost() const { return linesLost_.value(); }

 private:
  template <class T>
  static constexpr bool isText = std::is_convertible_v<const T&, std::string_view>;

  template <class T>
  static void appendValue(std::string& out, const T& value, bool& first, bool& previousIsText) {
    constexpr bool text = isText<T>;
    if (!first && !text && !previousIsText) out.push_back(' ');
    if constexpr (text) {
      out.append(std::string_view(value));
    } else {
      fmt::format_to(std::back_inserter(out), "{}", value);
    }
    first = false;
    previousIsText = text;
  }

  [[noreturn]] static void exitProcess();

  Clock& clock_;
  std::atomic<int> level_{static_cast<int>(LogLevel::Info)};
  MetricCounter linesWritten_;
  MetricCounter linesLost_;
  Mutex mu_;
  std::shared_ptr<LogSink> sink_ GUARDED_BY(mu_);
  std::string line_ GUARDED_BY(mu_);
  std::time_t timeSecond_ GUARDED_BY(mu_) = -1;  // the second that timeText_ shows
  char timeText_[20] GUARDED_BY(mu_) = {};
};
