// A LogSink that takes every line and keeps none, so a benchmark measures the formatting
// of log lines but not the disk.
#pragma once

#include <memory>
#include <string_view>

#include "core/clock.h"
#include "log/logger.h"

class DiscardSink final : public LogSink {
 public:
  Status write(std::string_view) override { return {}; }
};

// A process-wide logger on the real clock that writes into a DiscardSink (never destroyed,
// so threads that outlive a benchmark may still log).
inline Logger& discardingLogger() {
  static Logger* logger = [] {
    auto* l = new Logger(Clock::real());
    l->setOutput(std::make_shared<DiscardSink>());
    return l;
  }();
  return *logger;
}
