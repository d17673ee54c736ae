// The gallery as a person sees it: headless Chromium (Debian package chromium) opens a
// day directory of real JPEGs and reports, for every image on the page, whether it
// loaded and decoded (headless_browser.h). Skipped when chromium is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "headless_browser.h"
#include "http/http_server.h"
#include "support/memory_sink.h"

namespace {

namespace fs = std::filesystem;
using browser_test::Browser;
using browser_test::kChromium;
using browser_test::writeJpeg;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kWidth = 320;
constexpr int kHeight = 240;


// Scrolls each image into view (they load lazily), waits until it has loaded (or 20 s
// passed), lets it decode, and reports what the browser made of it.
constexpr const char* kInspectImages = R"JS(
(async () => {
  const loaded = img => new Promise(resolve => {
    const start = performance.now();
    const check = () => {
      if ((img.complete && img.naturalWidth > 0) || performance.now() - start > 20000) resolve();
      else setTimeout(check, 20);
    };
    check();
  });
  const imgs = [...document.images];
  for (const img of imgs) {
    img.scrollIntoView();
    await loaded(img);
    await img.decode().catch(() => {});
  }
  return imgs.map(i => ({
    href: i.closest('a').getAttribute('href'),
    src: i.getAttribute('src'),
    complete: i.complete,
    width: i.naturalWidth,
    height: i.naturalHeight,
    caption: i.closest('figure').querySelector('figcaption').textContent,
  }));
})()
)JS";

TEST(GalleryInBrowser, EveryPhotoOfADayLoads) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "needs the Debian package chromium";
  char tmpl[] = "/tmp/gallery_browser_test.XXXXXX";
  const fs::path base = ::mkdtemp(tmpl);
  const fs::path day = base / "archive" / "20240105";
  fs::create_directories(day);
  const std::map<std::string, std::string> photos = {
      {"20240105-083000.jpg", "08:30:00"}, {"20240105-093015.jpg", "09:30:15"}, {"20240105-120000.jpg", "12:00:00"},
      {"20240105-235959.jpg", "23:59:59"}, {"照片 #1 %.jpg", "照片 #1 %.jpg"},
  };
  int shade = 0;
  for (const auto& [name, caption] : photos) {
    writeJpeg(day / name, static_cast<uint8_t>(40 * shade), 120, static_cast<uint8_t>(200 - 30 * shade));
    ++shade;
  }
  // A photo behind an absolute link inside the archive shows like the others.
  fs::create_symlink(day / "20240105-083000.jpg", day / "20240105-130000.jpg");

  Config config;
  config.HttpServer.DataDir = (base / "archive").string();
  Logger logger;
  logger.setOutput(std::make_shared<MemorySink>());
  auto server = http::StartHttpServer(config, logger, nullptr, {.host = "127.0.0.1"});
  ASSERT_TRUE(server->listening());

  {
    Browser browser(base / "profile");
    const json targets = browser.call("Target.getTargets");
    ASSERT_TRUE(targets.contains("result")) << targets.dump();
    std::string targetId;
    for (const auto& t : targets["result"]["targetInfos"]) {
      if (t["type"] == "page") targetId = t["targetId"];
    }
    ASSERT_FALSE(targetId.empty()) << targets.dump();
    const json attached = browser.call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}});
    ASSERT_TRUE(attached.contains("result")) << attached.dump();
    const std::string session = attached["result"]["sessionId"];
    browser.call("Page.enable", json::object(), session);
    const std::string url = fmt::format("http://127.0.0.1:{}/20240105/", server->port());
    const json navigated = browser.call("Page.navigate", {{"url", url}}, session);
    ASSERT_TRUE(navigated.contains("result")) << navigated.dump();
    const json loaded = browser.waitFor([](const json& m) { return m.value("method", "") == "Page.loadEventFired"; });
    ASSERT_FALSE(loaded.contains("error")) << loaded.dump();
    const json result = browser.call(
        "Runtime.evaluate", {{"expression", kInspectImages}, {"awaitPromise", true}, {"returnByValue", true}}, session);
    ASSERT_TRUE(result.contains("result")) << result.dump();
    const json images = result["result"]["result"]["value"];
    ASSERT_EQ(images.size(), photos.size() + 1) << result.dump();
    std::map<std::string, std::string> seen;
    for (const auto& img : images) {
      EXPECT_TRUE(img["complete"].get<bool>()) << img.dump();
      EXPECT_EQ(img["width"], kWidth) << "not decoded: " << img.dump();
      EXPECT_EQ(img["height"], kHeight) << "not decoded: " << img.dump();
      // The grid shows the thumbnail (these photos are no wider than one) and links the photo.
      EXPECT_EQ(img["src"], "/api/v1/thumb/20240105/" + img["href"].get<std::string>()) << img.dump();
      seen[img["href"]] = img["caption"];
    }
    EXPECT_EQ(seen["20240105-235959.jpg"], "23:59:59");
    EXPECT_EQ(seen["20240105-130000.jpg"], "13:00:00");
    EXPECT_EQ(seen["%E7%85%A7%E7%89%87%20%231%20%25.jpg"], "照片 #1 %.jpg");
    EXPECT_EQ(images.front()["href"], "%E7%85%A7%E7%89%87%20%231%20%25.jpg") << "names sort after times, newest first";
    EXPECT_EQ(images.back()["href"], "20240105-083000.jpg");
    browser.call("Browser.close");
  }
  server.reset();
  fs::remove_all(base);
}

}  // namespace
