#include "log/logger.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/ascii.h"
#include "core/fs.h"
#include "core/json_string.h"
#include "core/local_time.h"

namespace {

constexpr std::string_view kLevelTexts[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

// Writes all of `data` to standard error.
Status writeStderr(std::string_view data) {
  if (auto written = writeAll(STDERR_FILENO, data); !written) {
    return std::unexpected(wrapError("write /dev/stderr", written.error()));
  }
  return {};
}

}  // namespace

std::string_view levelText(LogLevel level) {
  const auto i = static_cast<size_t>(level);
  return i < std::size(kLevelTexts) ? kLevelTexts[i] : "unknown";
}

LogLevel parseLogLevel(std::string_view word) {
  const std::string lower = asciiLower(word);
  if (lower == "panic") return LogLevel::Panic;
  if (lower == "fatal") return LogLevel::Fatal;
  if (lower == "error") return LogLevel::Error;
  if (lower == "warn" || lower == "warning") return LogLevel::Warning;
  if (lower == "info") return LogLevel::Info;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "trace") return LogLevel::Trace;
  return LogLevel::Info;
}

std::string bytesText(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
  }
  out.push_back(']');
  return out;
}

namespace {

void appendLine(std::string& out, LogLevel level, std::string_view message, std::string_view time) {
  out.append(R"({"level":")").append(levelText(level)).append(R"(","msg":)");
  appendJsonString(out, message);
  out.append(R"(,"time":")").append(time).append("\"}\n");
}

}  // namespace

void appendLogLine(std::string& out, LogLevel level, std::string_view message, Clock::WallTime when) {
  char time[20];
  localTimeText(std::chrono::system_clock::to_time_t(when), time);
  appendLine(out, level, message, std::string_view(time, sizeof time - 1));
}

Logger::Logger(Clock& clock) : clock_(clock) {}

void Logger::setOutput(std::shared_ptr<LogSink> sink) {
  MutexLock lock(mu_);
  sink_ = std::move(sink);
}

void Logger::write(LogLevel level, std::string_view message) {
  MutexLock lock(mu_);
  line_.clear();
  // Lines come in bursts within one second: convert the second to text once.
  const std::time_t second = std::chrono::system_clock::to_time_t(clock_.now());
  if (second != timeSecond_) {
    localTimeText(second, timeText_);
    timeSecond_ = second;
  }
  appendLine(line_, level, message, std::string_view(timeText_, sizeof timeText_ - 1));
  Status written = sink_ ? sink_->write(line_) : writeStderr(line_);
  if (written) {
    linesWritten_.inc();
  } else {
    linesLost_.inc();
    (void)writeStderr(fmt::format("Failed to write to log, {}\n", written.error().message));
  }
  // Keep the buffer from growing without bound after one huge entry.
  if (line_.capacity() > (1u << 20)) std::string().swap(line_);
}

void Logger::exitProcess() {
  // Every line was handed to the operating system during its call, so nothing is
  // buffered; _Exit skips static destructors that background threads may still use.
  std::_Exit(1);
}
