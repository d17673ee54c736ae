// Builds the process logger from the configuration (called once, by start-up).
#pragma once

#include <memory>

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "log/logger.h"

// Builds the logger: threshold from log.level, the log directory created (0755, with
// parents), output to the rotating writer of <log.directory>/main.log, daily rotation at
// local midnight started. When the rotation thread cannot be created, the error
// "启动日志轮切线程失败: <cause>" is logged and later writes try again (once a minute).
// Error "创建日志目录失败: <cause>" when the directory cannot be created; nothing is
// built then, and the caller decides how the process ends. The logger, its writer and
// the rotation thread live until the process ends; a second call returns the same
// result and ignores its arguments. Never null on success.
[[nodiscard]] Result<Logger*> setupLogger(const Config& config, Clock& clock = Clock::real());
