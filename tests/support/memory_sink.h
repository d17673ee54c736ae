// A LogSink for tests: keeps each line's level and message in memory, thread-safe.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/logger.h"

struct LogEntry {
  std::string level;
  std::string msg;
  bool operator==(const LogEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogEntry& e) { return os << e.level << ": " << e.msg; }

class MemorySink final : public LogSink {
 public:
  Status write(std::string_view line) override {
    const auto json = nlohmann::json::parse(line);
    std::lock_guard lock(mu_);
    entries_.push_back({json.at("level").get<std::string>(), json.at("msg").get<std::string>()});
    return {};
  }
  std::vector<LogEntry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // The entries so far, leaving the sink empty.
  std::vector<LogEntry> take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }
  // Messages only, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(e.msg);
    return out;
  }
  // "level msg" per line, for comparing sequences with their levels.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(e.level + " " + e.msg);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;
};
