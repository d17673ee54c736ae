// The live page as a person sees it, in headless Chromium (headless_browser.h): a container
// recorded while the page is open appears at the top with its thumbnail, and a search finds
// a barcode recorded the day before. Skipped when chromium is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "events/event_log.h"
#include "events/event_record.h"
#include "events/event_stream.h"
#include "headless_browser.h"
#include "http/http_server.h"
#include "support/memory_sink.h"

namespace {

namespace fs = std::filesystem;
using browser_test::Browser;
using browser_test::kChromium;
using nlohmann::json;
using namespace std::chrono_literals;

// Resolves with the value of `probe` (a JS expression) once it is truthy, or with null
// after 20 s.
std::string waitInPage(const std::string& probe) {
  // Doubled braces are fmt's escape for literal ones; the single pair takes the probe. A probe
  // that throws, for instance because an element is not there yet, counts as not ready and is
  // tried again 20 ms later.
  return fmt::format(R"JS(
new Promise(resolve => {{
  const start = performance.now();
  const check = () => {{
    let value = null;
    try {{ value = ({}); }} catch (e) {{ value = null; }}
    if (value) resolve(value);
    else if (performance.now() - start > 20000) resolve(null);
    else setTimeout(check, 20);
  }};
  check();
}}))JS",
                     probe);
}

// The rows of a table body as the page shows them.
constexpr const char* kRowsOf = R"JS(
  id => [...document.getElementById(id).querySelectorAll('tr')].map(tr => {
    const img = tr.querySelector('img.thumb');
    return {
      barcode: tr.querySelector('td.barcode')?.textContent ?? '',
      wms: tr.querySelector('.wms')?.className ?? '',
      href: tr.querySelector('td.photo a')?.getAttribute('href') ?? '',
      src: img?.getAttribute('src') ?? '',
      decoded: img ? img.complete && img.naturalWidth > 0 : false,
    };
  })
)JS";

EventRecord record(const std::string& barcode, Clock::WallTime when, const std::string& photo) {
  EventRecord r;
  r.triggerMs = epochMillis(when);
  r.station = "scanner";
  r.locCode = "LINE-01";
  r.barcode = barcode;
  r.photo = photo;
  r.shot = photo.empty() ? ShotOutcome::Failed : ShotOutcome::Taken;
  r.wms = WmsOutcome::Delivered;
  r.attempts = 1;
  r.latencyMs = 512.25;
  return r;
}

// The two records take different ways to the page. Yesterday's is written to its day file before
// the event log and the server exist, and is later looked up by the search; today's is appended
// while the page is open and travels from EventLog through the listener to EventStream, which the
// server was given.
TEST(LivePageInBrowser, ShowsANewContainerLiveAndFindsOneFromTheDayBefore) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "needs the Debian package chromium";
  // mkdtemp replaces the X characters in place, so the template must be a writable array.
  char tmpl[] = "/tmp/live_page_browser_test.XXXXXX";
  const fs::path base = ::mkdtemp(tmpl);
  const fs::path archive = base / "archive";
  const fs::path logs = base / "logs";
  const auto now = Clock::real().now();
  // Eight characters of the file name serve as the day folder and begin the photo's name: 20240105
  // would give 20240105/20240105-083000.jpg.
  const std::string day = eventFileName(now).substr(0, 8);
  const std::string photo = day + "/" + day + "-083000.jpg";
  fs::create_directories(archive / day);
  browser_test::writeJpeg(archive / photo, 30, 140, 90);
  // Yesterday's day file, as the service wrote it.
  const auto yesterday = now - 24h;
  fs::create_directories(eventsDirectory(logs.string()));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before anything reads it.
  std::ofstream(fs::path(eventsDirectory(logs.string())) / eventFileName(yesterday))
      << eventLine(record("YESTERDAY01", yesterday, ""));

  Config config;
  config.HttpServer.DataDir = archive.string();
  config.Log.Directory = logs.string();
  Logger logger;
  logger.setOutput(std::make_shared<MemorySink>());
  EventStream stream;
  EventLog eventLog(logs.string(), logger, Clock::real());
  // The listener holds a reference to stream, which is declared before eventLog and so outlives
  // it.
  eventLog.setListener([&stream](const EventRecord&, std::string_view line) { stream.publish(line); });
  auto server = http::StartHttpServer(config, logger, nullptr, {.host = "127.0.0.1", .events = &stream});
  ASSERT_TRUE(server->listening());

  {
    // The inner scope ends the browser object before the server is stopped and before the profile
    // folder is deleted with base.
    Browser browser(base / "profile");
    const std::string session = browser.openPage(fmt::format("http://127.0.0.1:{}/api/v1/live", server->port()));
    ASSERT_FALSE(session.empty());
    // The page's script ran (the policy let it) and its stream is open.
    const json state = browser.evaluate(waitInPage("document.getElementById('state').textContent === 'live'"), session);
    ASSERT_EQ(state, true) << state.dump();

    eventLog.append(record("LIVE0001", Clock::real().now(), photo));
    // JavaScript's && yields its last operand, so the rows themselves come back once the first
    // one's thumbnail is decoded. In kRowsOf, complete alone would not do: it is also true for a
    // broken image, whose naturalWidth is 0.
    const json rows = browser.evaluate(
        waitInPage(fmt::format("(() => {{ const rows = ({})('rows'); return rows.length > 0 && rows[0].decoded && rows; }})()",
                               kRowsOf)),
        session);
    ASSERT_TRUE(rows.is_array()) << "no row with a decoded thumbnail: " << rows.dump();
    EXPECT_EQ(rows[0]["barcode"], "LIVE0001") << rows.dump();
    EXPECT_EQ(rows[0]["wms"], "wms delivered");
    EXPECT_EQ(rows[0]["href"], "/" + photo);
    EXPECT_EQ(rows[0]["src"], "/api/v1/thumb/" + photo);
    // The wait is for the first count to be 1; what comes back is the text of the second, so one
    // comparison covers both.
    const json containers =
        browser.evaluate(waitInPage("document.getElementById('count-containers').textContent === '1' && "
                                    "document.getElementById('count-reported').textContent"),
                         session);
    EXPECT_EQ(containers, "1") << "the day's counts";

    // requestSubmit fires the form's submit event, which submit() would not. The script's value is
    // its last expression, the promise, so the answer is the rows found.
    const json found = browser.evaluate(
        "document.getElementById('barcode').value = 'YESTERDAY01';"
        "document.getElementById('search').requestSubmit();" +
            waitInPage(fmt::format("(() => {{ const rows = ({})('found'); return rows.length > 0 && rows; }})()", kRowsOf)),
        session);
    ASSERT_TRUE(found.is_array()) << "the search found nothing: " << found.dump();
    EXPECT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0]["barcode"], "YESTERDAY01");
    EXPECT_EQ(found[0]["src"], "") << "no thumbnail for a record without a photo";
    browser.call("Browser.close");
  }
  server.reset();
  fs::remove_all(base);
}

}  // namespace
