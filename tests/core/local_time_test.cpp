#include "core/local_time.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

// Runs the test in UTC+8 and puts the process's zone back afterwards.
class LocalTimeText : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalTimeText, PadsEveryFieldInTheLocalZone) {
  // 2027-01-02T00:04:05Z is 08:04:05 on the 2nd in UTC+8.
  const std::time_t t = 1798848245;
  char text[20];
  localTimeText(t, text);
  EXPECT_STREQ(text, "2027-01-02 08:04:05");
  // 2026-12-16T16:04:05Z is already the 17th in UTC+8.
  localTimeText(1797437045, text);
  EXPECT_STREQ(text, "2026-12-17 00:04:05");
}

TEST_F(LocalTimeText, WallTimeDropsTheFraction) {
  const auto when = std::chrono::system_clock::from_time_t(1797437045) + std::chrono::milliseconds(999);
  EXPECT_EQ(localTimeText(when), "2026-12-17 00:04:05");
}

// The one reader of local times: the forms a caller names, exactly, and only real dates
// and times of day.
TEST(ParseLocalDateTime, TakesRealDatesInTheNamedFormsOnly) {
  constexpr unsigned kAll = kDateAndTime | kDashedDate | kCompactDate;
  struct Case {
    std::string text;
    unsigned forms;
    std::optional<std::array<int, 6>> fields;  // year, month, day, hour, minute, second
  };
  const std::vector<Case> cases = {
      {"2026-12-17 08:15:02", kAll, std::array{2026, 12, 17, 8, 15, 2}},
      {"2026-12-17", kAll, std::array{2026, 12, 17, 0, 0, 0}},
      {"20261217", kAll, std::array{2026, 12, 17, 0, 0, 0}},
      {"2028-02-29", kAll, std::array{2028, 2, 29, 0, 0, 0}},  // a leap year
      {"2000-02-29 23:59:59", kAll, std::array{2000, 2, 29, 23, 59, 59}},
      {"2026-01-31 00:00:00", kAll, std::array{2026, 1, 31, 0, 0, 0}},
      // Not on the calendar, or not a time of day.
      {"2026-13-45", kAll, std::nullopt},
      {"2026-13-01", kAll, std::nullopt},
      {"2026-00-10", kAll, std::nullopt},
      {"2026-01-00", kAll, std::nullopt},
      {"2026-02-30", kAll, std::nullopt},
      {"2026-02-29", kAll, std::nullopt},  // not a leap year
      {"2100-02-29", kAll, std::nullopt},  // nor is a century not divisible by 400
      {"2026-04-31", kAll, std::nullopt},
      {"20261345", kAll, std::nullopt},
      {"2026-12-17 25:00:00", kAll, std::nullopt},
      {"2026-12-17 24:00:00", kAll, std::nullopt},
      {"2026-12-17 23:60:00", kAll, std::nullopt},
      {"2026-12-17 23:59:60", kAll, std::nullopt},
      // Not the shape.
      {"2026-12-17T08:15:02", kAll, std::nullopt},
      {"2026-12-17 8:15:02", kAll, std::nullopt},
      {"2026-1-17", kAll, std::nullopt},
      {"2026/12/17", kAll, std::nullopt},
      {" 2026-12-17", kAll, std::nullopt},
      {"2026-12-17 ", kAll, std::nullopt},
      {"2026-12-+7", kAll, std::nullopt},
      {"+2026-12-17", kAll, std::nullopt},
      {"2026-12-17 08:15", kAll, std::nullopt},
      {"", kAll, std::nullopt},
      {"yesterday", kAll, std::nullopt},
      // Only the forms named.
      {"2026-12-17", kDateAndTime | kCompactDate, std::nullopt},
      {"20261217", kDateAndTime | kDashedDate, std::nullopt},
      {"2026-12-17 08:15:02", kDashedDate | kCompactDate, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<LocalDateTime> t = parseLocalDateTime(c.text, c.forms);
    ASSERT_EQ(t.has_value(), c.fields.has_value());
    if (!t) continue;
    EXPECT_EQ((std::array{t->year, t->month, t->day, t->hour, t->minute, t->second}), *c.fields);
  }
}

TEST_F(LocalTimeText, ATimePointReadsBackAsItsText) {
  const auto t = parseLocalDateTime("2026-12-17 00:04:05", kDateAndTime);
  ASSERT_TRUE(t);
  const auto when = localTimePoint(*t);
  ASSERT_TRUE(when);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*when), 1797437045);
  EXPECT_EQ(localTimeText(*when), "2026-12-17 00:04:05");
}

}  // namespace
