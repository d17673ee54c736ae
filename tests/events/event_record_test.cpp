#include "events/event_record.h"

#include <gtest/gtest.h>

namespace {

TEST(EventRecord, LineReadsBackAsWritten) {
  EventRecord record;
  record.triggerMs = 1765961234567;
  record.station = "scanner";
  record.locCode = "LINE-01";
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

TEST(EventRecord, DayFilesLiveUnderTheLogDirectory) {
  EXPECT_EQ(eventsDirectory("./logs"), "./logs/events");
  EXPECT_EQ(eventsDirectory("/var/log/scanbridge/"), "/var/log/scanbridge/events");
  EXPECT_EQ(eventsDirectory(""), "./events");
  const auto name = eventFileName(Clock::WallTime{} + std::chrono::hours(24 * 365));
  EXPECT_EQ(name.size(), std::string_view("19710101.jsonl").size());
  EXPECT_TRUE(name.ends_with(".jsonl"));
}

}  // namespace
