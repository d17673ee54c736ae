/*
 * Pins down the text form of one event record: a record goes through eventLine to a JSON line and
 * back through parseEventLine, or a hand-written line is parsed. Several checks look for exact
 * pieces of text, so member order and number format count as well as values. Parsing yields either
 * a record or an error message, and success is asserted before the record is used. Times at both
 * ends of the 64-bit range and the names of the directory and day file are covered too.
 */
#include "events/event_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "log/log_test_util.h"

namespace {

TEST(EventRecord, LineReadsBackAsWritten) {
  EventRecord record;
  record.triggerMs = 1765961234567;
  record.station = "scanner";
  record.locCode = "LINE-01";
  // A quote, a line feed and a byte that is not valid UTF-8 in one barcode: the first two must be
  // escaped, or the line would stop being JSON or break in two.
  record.barcode = "AB\"C\n<1>\xff";
  record.photo = "20251217/20251217-084714.jpg";
  record.shot = ShotOutcome::Taken;
  record.wms = WmsOutcome::Journaled;
  record.attempts = 10;
  record.detail = "connect: refused";
  record.latencyMs = 36.6126;
  record.stationMs = 0.5;
  const std::string line = eventLine(record);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line whatever the barcode holds";
  EXPECT_NE(line.find(R"("wms":"journaled","attempts":10)"), std::string::npos) << line;
  // 36.6126 is rounded to three decimals, giving 36.613, so the value read back is compared with
  // the rounded number and not with the one set.
  EXPECT_NE(line.find(R"("latencyMs":36.613)"), std::string::npos) << line;

  auto back = parseEventLine(line);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->triggerMs, record.triggerMs);
  EXPECT_EQ(back->station, "scanner");
  EXPECT_EQ(back->locCode, "LINE-01");
  EXPECT_EQ(back->barcode, "AB\"C\n<1>\xef\xbf\xbd") << "an invalid byte becomes U+FFFD";
  EXPECT_EQ(back->photo, record.photo);
  EXPECT_EQ(back->shot, ShotOutcome::Taken);
  EXPECT_EQ(back->wms, WmsOutcome::Journaled);
  EXPECT_EQ(back->attempts, 10);
  EXPECT_EQ(back->detail, record.detail);
  EXPECT_NEAR(back->latencyMs, 36.613, 1e-9);
}

TEST(EventRecord, HandshakeAndMissedMembersAppearOnlyWhenSet) {
  EventRecord record;
  record.station = "s7";
  EXPECT_EQ(eventLine(record).find("ack"), std::string::npos) << "without the handshake the line is as before";
  EXPECT_EQ(eventLine(record).find("boxCounter"), std::string::npos);

  record.ackCode = 18;
  record.ackWritten = false;
  std::string line = eventLine(record);
  // The closing brace in the pattern shows that nothing follows the two handshake members, so no
  // box counter slipped in after them.
  EXPECT_NE(line.find(R"("ackCode":18,"ackWritten":false})"), std::string::npos) << line;
  auto back = parseEventLine(line);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->ackCode, 18);
  EXPECT_FALSE(back->ackWritten);

  EventRecord missed;
  missed.station = "modbus";
  missed.wms = WmsOutcome::Missed;
  // The numbers fit a counter that wraps after 65535: between 65534 and 2 lie 65535, 0 and 1,
  // hence 3 missed.
  missed.boxCounterBefore = 65534;
  missed.boxCounter = 2;
  missed.missed = 3;
  line = eventLine(missed);
  EXPECT_NE(line.find(R"("wms":"missed")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("boxCounter":2,"boxCounterBefore":65534,"missed":3})"), std::string::npos) << line;
  back = parseEventLine(line);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->wms, WmsOutcome::Missed);
  EXPECT_EQ(back->boxCounterBefore, 65534);
  EXPECT_EQ(back->boxCounter, 2);
  EXPECT_EQ(back->missed, 3);
  EXPECT_EQ(back->ackCode, -1);

  // An optional member may be absent, but one that is present with the wrong type or out of range
  // fails the whole line and does not fall back to its default.
  for (const std::string_view bad : {R"({"trigger":1,"station":"s7","barcode":"","wms":"delivered","ackCode":"2"})",
                                     R"({"trigger":1,"station":"s7","barcode":"","wms":"delivered","ackCode":-2})",
                                     R"({"trigger":1,"station":"s7","barcode":"","wms":"missed","missed":70000})"}) {
    EXPECT_FALSE(parseEventLine(bad)) << bad;
  }
}

TEST(EventRecord, BadLinesAreErrors) {
  const struct {
    std::string_view line, error;
  } cases[] = {
      {"", "not JSON: "},
      {"[1]", "not a JSON object"},
      {R"({"station":"s7","barcode":"A","wms":"delivered"})", "trigger is missing or has the wrong type"},
      {R"({"trigger":1,"station":"s7","barcode":7,"wms":"delivered"})", "barcode is missing or has the wrong type"},
      {R"({"trigger":1,"station":"s7","barcode":"A","wms":"lost"})", "unknown wms lost"},
      {R"({"trigger":1,"station":"s7","barcode":"A","wms":"held","attempts":-1})",
       "attempts is missing or has the wrong type"},
  };
  for (const auto& c : cases) {
    auto parsed = parseEventLine(c.line);
    ASSERT_FALSE(parsed) << c.line;
    EXPECT_TRUE(parsed.error().message.starts_with(c.error)) << parsed.error().message;
  }
  // Only the required members: the rest default.
  auto minimal = parseEventLine(R"({"trigger":5,"station":"s7","barcode":"","wms":"not_sent","extra":[1]})");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_EQ(minimal->shot, ShotOutcome::Off);
  EXPECT_EQ(minimal->attempts, 0);
}

// A trigger from a broken clock or a hand-edited line is written like any other: the
// time rounds down to the whole second, and the milliseconds are never negative.
TEST(EventRecord, AnyTriggerTimeIsWrittenAndReadBack) {
  const logtest::ScopedTimeZone utc("UTC");
  // Worked out for kMin, -9223372036854775808: rounding down to the second gives
  // -9223372036854776000, which leaves 192. Division toward zero would leave -808.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t triggerMs;
    std::string_view time;  // the whole text, or only its end for times beyond year 9999
  } cases[] = {
      {kMin, ".192"},
      {kMin + 999, ".191"},
      {-1001, "1969-12-31 23:59:58.999"},
      {-1000, "1969-12-31 23:59:59.000"},
      {-1, "1969-12-31 23:59:59.999"},
      {0, "1970-01-01 00:00:00.000"},
      {999, "1970-01-01 00:00:00.999"},
      {1000, "1970-01-01 00:00:01.000"},
      {kMax, ".807"},
  };
  for (const auto& c : cases) {
    EventRecord record;
    record.triggerMs = c.triggerMs;
    record.station = "s7";
    const std::string line = eventLine(record);
    const auto json = nlohmann::json::parse(line);
    const std::string time = json.at("time").get<std::string>();
    // The width stays that of "YYYY-MM-DD HH:MM:SS.mmm" even for kMin and kMax, whose years have
    // more than four digits.
    EXPECT_EQ(time.size(), 23u) << c.triggerMs << ": " << time;
    EXPECT_TRUE(time.ends_with(c.time)) << c.triggerMs << ": " << time;
    EXPECT_EQ(time, triggerTimeText(c.triggerMs));
    const auto back = parseEventLine(line);
    ASSERT_TRUE(back) << back.error().message;
    // The exact value comes back from the number in trigger; the time text could not carry it for
    // the extreme rows.
    EXPECT_EQ(back->triggerMs, c.triggerMs);
  }
}

TEST(EventRecord, DayFilesLiveUnderTheLogDirectory) {
  EXPECT_EQ(eventsDirectory("./logs"), "./logs/events");
  EXPECT_EQ(eventsDirectory("/var/log/scanbridge/"), "/var/log/scanbridge/events");
  EXPECT_EQ(eventsDirectory(""), "./events");
  // 365 days after the epoch is 1971-01-01 in UTC but still 1970-12-31 in zones west of it, so
  // just the length and the ending are checked.
  const auto name = eventFileName(Clock::WallTime{} + std::chrono::hours(24 * 365));
  EXPECT_EQ(name.size(), std::string_view("19710101.jsonl").size());
  EXPECT_TRUE(name.ends_with(".jsonl"));
}

}  // namespace
