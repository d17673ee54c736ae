// setupLogger makes process-wide objects that live until exit, so each case runs in a
// child process (a death test) and the parent looks at what it left behind.
#include "log/setup.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log_test_util.h"
#include "support/fake_clock.h"

namespace {

using logtest::modeOf;
using logtest::readFile;
using testing::Eq;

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
        auto made = setupLogger(configWith("WARN", logs), clock);
        if (!made || *made == nullptr) std::_Exit(2);
        Logger& logger = **made;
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

TEST(SetupLoggerDeathTest, DirectoryThatCannotBeMadeIsAnErrorAndWritesNothing) {
  TempDir dir;
  const std::string file = dir / "file";
  logtest::writeFile(file, "");
  FakeClock clock;
  // The child prints the error it got; the caller (start-up) decides how the process ends.
  for (const std::string level : {"info", "Panic"}) {
    EXPECT_EXIT(
        {
          auto made = setupLogger(configWith(level, file + "/logs"), clock);
          if (made) std::_Exit(0);
          std::fputs(made.error().message.c_str(), stderr);
          std::_Exit(1);
        },
        testing::ExitedWithCode(1), Eq("创建日志目录失败: mkdir " + file + ": Not a directory"))
        << level;
  }
  EXPECT_FALSE(std::filesystem::exists(file + "/logs"));
}

}  // namespace
