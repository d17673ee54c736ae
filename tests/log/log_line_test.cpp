/*
 * Checks how log text is built, from escaping one string to a complete line, and which messages a
 * logger lets through. The formatting helpers are called directly, while the logger writes to a
 * sink in memory whose entries are then compared. Fatal messages end the process, so those checks
 * run in a child process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/json_string.h"
#include "log/logger.h"
#include "support/fake_clock.h"
#include "support/memory_sink.h"

namespace {

TEST(JsonString, EscapesLikeTheLogFormat) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain ASCII", R"("plain ASCII")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"扫码枪", "\"扫码枪\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                              // cut sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},           // emoji stays
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

TEST(LogLine, HasLevelMsgTimeInLocalTime) {
  setenv("TZ", "Asia/Shanghai", 1);
  // A changed TZ is sure to take effect only after tzset(), hence the second call once the
  // variable is removed.
  tzset();
  std::string line;
  // 2026-12-16T16:04:05Z is 00:04:05 on the 17th in UTC+8.
  const auto when = std::chrono::system_clock::from_time_t(1797437045);
  appendLogLine(line, LogLevel::Warning, "a<b\nc", when);
  EXPECT_EQ(line, "{\"level\":\"warning\",\"msg\":\"a\\u003cb\\nc\",\"time\":\"2026-12-17 00:04:05\"}\n");
  unsetenv("TZ");
  tzset();
}

TEST(Logger, ThresholdAndLevelWords) {
  struct Case {
    std::string word;
    LogLevel level;
  };
  // Case is ignored, and a word that is not recognised, such as "verbose" or an empty one, gives
  // Info.
  const std::vector<Case> cases = {
      {"warn", LogLevel::Warning}, {"WARNING", LogLevel::Warning}, {"Warn", LogLevel::Warning},
      {" info", LogLevel::Info},   {"", LogLevel::Info},           {"verbose", LogLevel::Info},
      {"debug", LogLevel::Debug},  {"ERROR", LogLevel::Error},     {"panic", LogLevel::Panic},
      {"fatal", LogLevel::Fatal},  {"trace", LogLevel::Trace},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLogLevel(c.word), c.level) << c.word;

  FakeClock clock;
  Logger logger(clock);
  auto sink = std::make_shared<MemorySink>();
  logger.setOutput(sink);
  logger.setLevel(LogLevel::Error);
  logger.infof("hidden {}", 1);
  logger.warnf("hidden");
  logger.errorf("shown {}", 2);
  // Lowering the threshold affects later messages only; the two already dropped do not come back.
  logger.setLevel(LogLevel::Debug);
  logger.debugf("debug shown");
  ASSERT_EQ(sink->entries().size(), 2u);
  EXPECT_EQ(sink->entries()[0], (LogEntry{"error", "shown 2"}));
  EXPECT_EQ(sink->entries()[1], (LogEntry{"debug", "debug shown"}));
}

TEST(Logger, ValuesFormJoinsNonTextNeighboursWithSpace) {
  FakeClock clock;
  Logger logger(clock);
  auto sink = std::make_shared<MemorySink>();
  logger.setOutput(sink);
  // A space goes between two neighbours only if neither is text: 1 and 2 are separated, as are
  // true and the error, while "b" and 1 are joined.
  logger.log(LogLevel::Info, "a", "b", 1, 2, "c", true, Error{"boom"});
  ASSERT_EQ(sink->entries().size(), 1u);
  EXPECT_EQ(sink->messages()[0], "ab1 2ctrue boom");
  EXPECT_EQ(bytesText(std::vector<uint8_t>{0, 1}), "[0 1]");
  EXPECT_EQ(bytesText(std::vector<uint8_t>{}), "[]");
}

TEST(LoggerDeathTest, FatalExitsWithStatusOneWhateverTheThreshold) {
  FakeClock clock;
  // The pattern is matched against the child's stderr. "^$" demands that nothing was printed: the
  // Panic threshold hides the line, yet the exit status is still 1.
  EXPECT_EXIT(
      {
        Logger logger(clock);
        logger.setLevel(LogLevel::Panic);
        logger.fatalf("gone {}", 1);
      },
      testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(
      {
        Logger logger(clock);
        logger.fatalf("gone {}", 1);
      },
      testing::ExitedWithCode(1), "\"level\":\"fatal\",\"msg\":\"gone 1\"");
}

}  // namespace
