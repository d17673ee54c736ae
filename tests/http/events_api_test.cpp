// GET /api/v1/events over a real socket: the look-up's answer, its clamping notes, its
// errors, and the parsing of its query string.
#include "http/events_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/http_server.h"
#include "http_test_client.h"
#include "support/fake_clock.h"
#include "support/memory_sink.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 1765929600 s is exactly 20439 days of 86400 s, so offsets from it land at whole hours: minus
// 3600'000 is 23:00 on the 16th, plus 7200'000 is 02:00 on the 17th.
constexpr int64_t kMidnight = 1765929600000;  // 2025-12-17 00:00:00 UTC

// The fields other than time and barcode are fixed, so two calls with the same arguments describe
// the same event. The tests rely on this to rebuild a stored line and compare it with the answer.
EventRecord record(int64_t triggerMs, std::string barcode) {
  EventRecord r;
  r.triggerMs = triggerMs;
  r.station = "modbus";
  r.barcode = std::move(barcode);
  r.wms = WmsOutcome::Delivered;
  r.attempts = 2;
  r.latencyMs = 12.5;
  return r;
}

class EventsApiTest : public ::testing::Test {
 protected:
  // TZ is set before the server starts, so that local days agree with kMidnight and the names of
  // the day files. The log directory must be in config_ before eventsDirectory() derives the
  // events path from it. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    fs::create_directories(tmp_.path() / "archive");
    config_.HttpServer.Enabled = true;
    // Port 0 lets the system pick a free port; url() asks the server which one it got.
    config_.HttpServer.Port = 0;
    config_.HttpServer.DataDir = (tmp_.path() / "archive").string();
    config_.Log.Directory = (tmp_.path() / "logs").string();
    config_.Events.KeepDays = 30;
    const fs::path events = eventsDirectory(config_.Log.Directory);
    fs::create_directories(events);
    // The second line contains the searched barcode but is no JSON, so a search by text reaches it
    // and has to count it as skipped.
    std::ofstream(events / "20251216.jsonl") << eventLine(record(kMidnight - 3600'000, "A B&C-1"))
                                             << "garbage A B&C\n";
    std::ofstream(events / "20251217.jsonl") << eventLine(record(kMidnight + 3600'000, "A B&C-2"))
                                             << eventLine(record(kMidnight + 7200'000, "OTHER"));
    // Now is 12:00 on the 17th, the moment from which the server counts days back.
    clock_.setWall(Clock::WallTime{} + std::chrono::milliseconds(kMidnight) + 12h);
    logger_.setOutput(std::make_shared<MemorySink>());
    server_ = http::StartHttpServer(config_, logger_, nullptr,
                                    {.host = "127.0.0.1", .sweepInterval = 10ms, .clock = &clock_});
    ASSERT_TRUE(server_->listening());
  }
  std::string url(const std::string& target) const {
    return fmt::format("http://127.0.0.1:{}{}", server_->port(), target);
  }
  // Checks status and headers without stopping the test. A body that is no JSON comes back as a
  // discarded value, not as an exception.
  nlohmann::json get(const std::string& target, long status = 200) {
    const HttpReply reply = httpRequest(url(target));
    EXPECT_EQ(reply.status, status) << target << ": " << reply.body << reply.error;
    EXPECT_EQ(reply.header("content-type"), "application/json") << target;
    EXPECT_EQ(reply.header("cache-control"), "no-store") << target;
    return nlohmann::json::parse(reply.body, nullptr, false);
  }

  // Members are destroyed in reverse order: server_ goes first, while the clock it has a pointer
  // to and the directory it serves still exist. logger_ is built from clock_ and must stay below
  // it.
  TempDir tmp_;
  FakeClock clock_;
  Logger logger_{clock_};
  Config config_;
  std::unique_ptr<http::HttpServer> server_;
};

TEST_F(EventsApiTest, BarcodeLookUpAnswersTheStoredRecordsNewestFirst) {
  // The ampersand is sent as %26, since a bare one would end the parameter. The decoded text "A
  // B&C" is only a part of the stored barcodes.
  const nlohmann::json answer = get("/api/v1/events?barcode=A+B%26C");
  ASSERT_EQ(answer["records"].size(), 2u) << answer.dump();
  EXPECT_EQ(answer["records"][0], nlohmann::json::parse(eventLine(record(kMidnight + 3600'000, "A B&C-2"))));
  EXPECT_EQ(answer["records"][1]["barcode"], "A B&C-1");
  EXPECT_EQ(answer["records"][1]["wms"], "delivered");
  EXPECT_EQ(answer["days"], 30);
  EXPECT_EQ(answer["limit"], 100);
  EXPECT_EQ(answer["notes"], nlohmann::json::array());
  EXPECT_EQ(answer["skipped"], 1) << "the garbage line holds the text but is no record";

  // The record of 23:00 on the 16th is just 13 hours old, yet it is not expected: days=1 means the
  // current calendar day, not the last 24 hours.
  const nlohmann::json one = get("/api/v1/events?barcode=A%20B&days=1&limit=5");
  ASSERT_EQ(one["records"].size(), 1u);
  EXPECT_EQ(one["records"][0]["barcode"], "A B&C-2");

  const HttpReply head = httpRequest(url("/api/v1/events?barcode=OTHER"), "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(EventsApiTest, SinceAndClampingNotes) {
  // Without a barcode, every record from the given time on is returned, so only the one before
  // midnight is left out.
  const nlohmann::json since = get(fmt::format("/api/v1/events?since={}", kMidnight));
  ASSERT_EQ(since["records"].size(), 2u);
  EXPECT_EQ(since["records"][0]["barcode"], "OTHER");
  EXPECT_EQ(since["records"][1]["barcode"], "A B&C-2");

  const nlohmann::json clamped = get("/api/v1/events?barcode=OTHER&days=400&limit=5000");
  EXPECT_EQ(clamped["days"], 30);
  EXPECT_EQ(clamped["limit"], 1000);
  // Two plain strings in braces make a JSON array, so the order of the notes is compared too.
  EXPECT_EQ(clamped["notes"], (nlohmann::json{"days clamped to 30", "limit clamped to 1000"}));
  EXPECT_EQ(clamped["records"].size(), 1u);
}

TEST_F(EventsApiTest, MalformedParametersAndMethodsAreRefused) {
  EXPECT_EQ(get("/api/v1/events?barcode=X&days=abc", 400)["error"], "days: not a whole number: abc");
  // The plus is decoded before the value is checked, which is why the message shows a space.
  EXPECT_EQ(get("/api/v1/events?since=2025-13-01+00:00:00", 400)["error"],
            "since: not a time (ms since the epoch, \"YYYY-MM-DD hh:mm:ss\" or \"YYYYMMDD\"): 2025-13-01 00:00:00");
  EXPECT_EQ(get("/api/v1/events?barcode=%zz", 400)["error"], "barcode: invalid percent escape");
  const HttpReply post = httpRequest(url("/api/v1/events?barcode=X"), "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
}

TEST(EventsQueryString, NamesValuesAndEscapes) {
  // A repeated name keeps its first value, %2B stays a plus while a bare plus becomes a space, and
  // the broken escape in the unknown x does no harm.
  auto text = http::parseEventsQuery("barcode=a+b%2Bc&days=3&x=%zz&barcode=second&limit&since=20251217");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->barcode, "a b+c");
  EXPECT_EQ(text->days, "3");
  EXPECT_EQ(text->limit, "") << "present without a value: refused later as not a number";
  EXPECT_EQ(text->since, "20251217");
  text = http::parseEventsQuery("");
  ASSERT_TRUE(text);
  // An absent parameter is unset, which differs from the empty string that a bare "limit" gives
  // above.
  EXPECT_FALSE(text->barcode || text->days || text->limit || text->since);
}

}  // namespace
