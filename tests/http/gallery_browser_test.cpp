// The gallery as a person sees it: headless Chromium (Debian package chromium) opens a
// day directory of real JPEGs and reports, for every image on the page, whether it
// loaded and decoded. Driven over the DevTools protocol on a pipe (--remote-debugging-pipe),
// so nothing else listens. Skipped when chromium is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/http_server.h"
#include "support/memory_sink.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// A baseline JPEG of one colour, written with libjpeg.
void writeJpeg(const fs::path& path, uint8_t r, uint8_t g, uint8_t b) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = kWidth;
  cinfo.image_height = kHeight;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(kWidth * 3);
  for (int x = 0; x < kWidth; ++x) {
    row[x * 3] = r;
    row[x * 3 + 1] = g;
    row[x * 3 + 2] = b;
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(file);
}

// Chromium started with the DevTools protocol on fds 3 (commands) and 4 (replies).
class Browser {
 public:
  explicit Browser(const fs::path& profile) {
    int toBrowser[2], fromBrowser[2];
    if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toBrowser[0], 3);
      ::dup2(fromBrowser[1], 4);
      const int log = ::open((profile.string() + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      const std::string dataDir = "--user-data-dir=" + profile.string();
      ::execl(kChromium, kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--remote-debugging-pipe", "--window-size=1280,900", dataDir.c_str(), "about:blank",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    in_ = toBrowser[1];
    out_ = fromBrowser[0];
  }
  ~Browser() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Sends a command and returns its answer (or an object with "error").
  json call(const std::string& method, json params = json::object(), const std::string& session = "") {
    json message = {{"id", ++lastId_}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    const std::string text = message.dump() + '\0';
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {{"error", "write"}};
    const int id = lastId_;
    return waitFor([id](const json& m) { return m.contains("id") && m["id"] == id; });
  }

  // Reads messages until one satisfies `match`; an {"error": …} object after 90 s.
  template <class Match>
  json waitFor(Match match) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (true) {
      const size_t end = buffer_.find('\0');
      if (end != std::string::npos) {
        json message = json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (!message.is_discarded() && match(message)) return message;
        continue;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {{"error", "no answer from chromium"}};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return {{"error", "chromium closed the pipe"}};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int lastId_ = 0;
  std::string buffer_;
};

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
    ASSERT_EQ(images.size(), photos.size()) << result.dump();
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
    EXPECT_EQ(seen["%E7%85%A7%E7%89%87%20%231%20%25.jpg"], "照片 #1 %.jpg");
    EXPECT_EQ(images.front()["href"], "%E7%85%A7%E7%89%87%20%231%20%25.jpg") << "names sort after times, newest first";
    EXPECT_EQ(images.back()["href"], "20240105-083000.jpg");
    browser.call("Browser.close");
  }
  server.reset();
  fs::remove_all(base);
}

}  // namespace
