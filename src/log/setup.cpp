#include "log/setup.h"

#include "log/daily_rotation.h"
#include "log/rotating_writer.h"

namespace {

// The logging objects of the process. They are made once and never destroyed, so the
// rotation and retention threads and any late caller never meet a destroyed logger.
struct ProcessLogging {
  ProcessLogging(const Config& config, Clock& clock) : logger(clock) {
    logger.setLevel(parseLogLevel(config.Log.Level));
    // Until the writer is in place the output is standard error, so this fatal line
    // lands there.
    if (auto made = makeLogDirectory(config.Log.Directory); !made) {
      logger.fatalf("创建日志目录失败: {}", made.error());
    }
    auto writer = std::make_shared<RotatingWriter>(RotatingWriterOptions{.directory = config.Log.Directory}, clock);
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

}  // namespace

Logger& setupLogger(const Config& config, Clock& clock) {
  static ProcessLogging* const logging = new ProcessLogging(config, clock);
  return logging->logger;
}
