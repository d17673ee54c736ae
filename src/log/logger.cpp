#include "log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "log/json.h"

namespace {

constexpr std::string_view kLevelTexts[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

// Writes all of `data` to a file descriptor, retrying short writes and EINTR.
Status writeFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("write /dev/stderr: {}", errnoText(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string_view levelText(LogLevel level) {
  const auto i = static_cast<size_t>(level);
  return i < std::size(kLevelTexts) ? kLevelTexts[i] : "unknown";
}

LogLevel parseLogLevel(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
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

void appendLogLine(std::string& out, LogLevel level, std::string_view message, Clock::WallTime when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  out.append(R"({"level":")").append(levelText(level)).append(R"(","msg":)");
  appendJsonString(out, message);
  fmt::format_to(std::back_inserter(out), R"(,"time":"{:04}-{:02}-{:02} {:02}:{:02}:{:02}"}})",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.push_back('\n');
}

Logger::Logger(Clock& clock) : clock_(clock) {}

void Logger::setOutput(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void Logger::write(LogLevel level, std::string_view message) {
  std::lock_guard lock(mu_);
  line_.clear();
  appendLogLine(line_, level, message, clock_.now());
  Status written = sink_ ? sink_->write(line_) : writeFd(STDERR_FILENO, line_);
  if (!written) {
    (void)writeFd(STDERR_FILENO, fmt::format("Failed to write to log, {}\n", written.error().message));
  }
  // Keep the buffer from growing without bound after one huge entry.
  if (line_.capacity() > (1u << 20)) std::string().swap(line_);
}

void Logger::exitProcess() {
  // Every line was handed to the operating system during its call, so nothing is
  // buffered; _Exit skips static destructors that background threads may still use.
  std::_Exit(1);
}
