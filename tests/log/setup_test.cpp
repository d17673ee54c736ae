// setupLogger makes process-wide objects that live until exit, so each case runs in a
// child process (a death test) and the parent looks at what it left behind.
#include "log/setup.h"

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log_test_util.h"
#include "support/fake_clock.h"

namespace {

using logtest::modeOf;
using logtest::readFile;
using testing::AllOf;
using testing::EndsWith;
using testing::Eq;
using testing::StartsWith;

Config configWith(std::string level, std::string directory) {
  Config config;
  config.Log.Level = std::move(level);
  config.Log.Directory = std::move(directory);
  return config;
}

TEST(SetupLoggerDeathTest, MakesTheDirectoryAndWritesJsonLinesAboveTheThreshold) {
  logtest::ScopedTimeZone zone("Asia/Shanghai");
  TempDir dir;
  const std::string logs = dir / "a/b";
  FakeClock clock(logtest::localTime(2026, 12, 17, 0, 4, 5));
  // Nothing reaches the console once the file is the output.
  EXPECT_EXIT(
      {
        Logger& logger = setupLogger(configWith("WARN", logs), clock);
        logger.infof("hidden");
        logger.warnf("shown <&> {}", 1);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), Eq(""));
  EXPECT_EQ(readFile(logs + "/main.log"),
            R"({"level":"warning","msg":"shown \u003c\u0026\u003e 1","time":"2026-12-17 00:04:05"})"
            "\n");
  EXPECT_EQ(modeOf(dir / "a"), 0755u);
  EXPECT_EQ(modeOf(logs), 0755u);
  EXPECT_EQ(modeOf(logs + "/main.log"), 0600u);
}

TEST(SetupLoggerDeathTest, DirectoryThatCannotBeMadeEndsTheProcess) {
  TempDir dir;
  const std::string file = dir / "file";
  logtest::writeFile(file, "");
  FakeClock clock;
  // The fatal line goes to standard error as one JSON line.
  EXPECT_EXIT({ (void)setupLogger(configWith("info", file + "/logs"), clock); }, testing::ExitedWithCode(1),
              AllOf(StartsWith("{\"level\":\"fatal\",\"msg\":\"创建日志目录失败: mkdir " + file +
                               ": Not a directory\",\"time\":\""),
                    EndsWith("\"}\n")));
  // With the threshold at panic the fatal line is filtered out, but the process still ends.
  EXPECT_EXIT({ (void)setupLogger(configWith("Panic", file + "/logs"), clock); }, testing::ExitedWithCode(1), Eq(""));
  EXPECT_FALSE(std::filesystem::exists(file + "/logs"));
}

}  // namespace
