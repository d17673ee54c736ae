#include "log/setup.h"

#include "log/daily_rotation.h"
#include "log/event_directory.h"
#include "log/rotating_writer.h"

namespace {

// The logging objects of the process. They are made once and never destroyed, so the
// rotation and retention threads and any late caller never meet a destroyed logger.
// The log directory exists before they are made.
struct ProcessLogging {
  ProcessLogging(const Config& config, Clock& clock) : logger(clock) {
    logger.setLevel(parseLogLevel(config.Log.Level));
    // The same retention pass prunes the per-container event records (events.keep_days).
    auto writer = std::make_shared<RotatingWriter>(
        RotatingWriterOptions{.directory = config.Log.Directory,
                              .eventsDirectory = eventsDirectory(config.Log.Directory),
                              .eventKeepDays = config.Events.KeepDays},
        clock);
    rotation = std::make_unique<DailyRotation>(writer, clock);
    auto output = std::make_shared<RotationKeepingSink>(std::move(writer), *rotation, clock);
    const Status started = output->startRotation();
    logger.setOutput(std::move(output));
    // Out of threads: the service runs on, and the output tries again on later writes.
    if (!started) logger.errorf("启动日志轮切线程失败: {}", started.error().message);
  }

  Logger logger;
  std::unique_ptr<DailyRotation> rotation;
};

Result<ProcessLogging*> makeProcessLogging(const Config& config, Clock& clock) {
  if (auto made = makeLogDirectory(config.Log.Directory); !made) {
    return std::unexpected(wrapError("创建日志目录失败", made.error()));
  }
  return new ProcessLogging(config, clock);
}

}  // namespace

Result<Logger*> setupLogger(const Config& config, Clock& clock) {
  static const Result<ProcessLogging*> logging = makeProcessLogging(config, clock);
  if (!logging) return std::unexpected(logging.error());
  return &(*logging)->logger;
}
