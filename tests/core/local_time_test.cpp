#include "core/local_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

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

}  // namespace
