#include "http/http_server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http_test_client.h"
#include "core/json_string.h"
#include "support/fake_clock.h"
#include "support/memory_sink.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr auto kBound = 20s;
constexpr int64_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
const std::string kMtimeText = "Sun, 06 Nov 1994 08:49:37 GMT";

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A camera for the shot API: serializes shots like the real one, counts those that
// entered, and holds them at a gate while the test wants.
class FakeCamera {
 public:
  Result<std::string> shot() {
    {
      std::lock_guard lock(mu_);
      ++entered_;
      changed_.notify_all();
    }
    std::lock_guard camera(cameraMu_);
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return gateOpen_; });
    ++taken_;
    if (!error_.empty()) return fail(error_);
    const std::string path = fmt::format("20240105/20240105-0830{:02d}.jpg", taken_ % 60);
    return path;
  }
  void setError(std::string text) {
    std::lock_guard lock(mu_);
    error_ = std::move(text);
  }
  void closeGate() {
    std::lock_guard lock(mu_);
    gateOpen_ = false;
  }
  void openGate() {
    std::lock_guard lock(mu_);
    gateOpen_ = true;
    changed_.notify_all();
  }
  bool waitEntered(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kBound, [&] { return entered_ >= n; });
  }
  int taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  std::mutex cameraMu_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool gateOpen_ = true;
  int entered_ = 0;
  int taken_ = 0;
  std::string error_;
};

std::string localText(Clock::WallTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/http_server_test.XXXXXX";
    base_ = ::mkdtemp(tmpl);
    root_ = base_ / "archive";
    writeFile(root_ / "data.bin", pattern(1000));
    writeFile(root_ / "inside.txt", "inside\n");
    writeFile(root_ / "20240105" / "20240105-083000.jpg", "\xFF\xD8jpeg-bytes\xFF\xD9");
    writeFile(root_ / "20240105" / "20240105-120101.jpg", "\xFF\xD8more\xFF\xD9");
    writeFile(root_ / "20240104" / "20240104-235959.jpg", "\xFF\xD8old\xFF\xD9");
    writeFile(root_ / "site" / "index.html", "<p>index</p>\n");
    writeFile(root_ / "with space #1 %.txt", "odd name\n");
    writeFile(root_ / "中文.txt", "chinese name\n");
    writeFile(base_ / "secret.txt", "SECRET\n");
    fs::create_symlink("../secret.txt", root_ / "link-out");
    fs::create_symlink("data.bin", root_ / "link-in");
    sink_ = std::make_shared<MemorySink>();
    logger_.setOutput(sink_);
    config_.HttpServer.Enabled = true;
    config_.HttpServer.Port = 0;
    config_.HttpServer.DataDir = root_.string();
    clock_.setWall(std::chrono::system_clock::from_time_t(1704443400));  // 2024-01-05 08:30 UTC
  }
  void TearDown() override {
    camera_.openGate();
    server_.reset();
    fs::remove_all(base_);
  }

  http::HttpServer& start(http::HttpServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.clock = &clock_;
    options.sweepInterval = 10ms;
    server_ = http::StartHttpServer(
        config_, logger_, [this](const http::StillWanted&) { return camera_.shot(); }, options);
    EXPECT_TRUE(server_->listening()) << ::testing::PrintToString(sink_->lines());
    return *server_;
  }
  // The log lines once the shot API's answer line is among them (it is written when the
  // answer has gone out, so it may follow the client's receipt).
  std::vector<std::string> linesAfterShot() {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (true) {
      const auto lines = sink_->lines();
      for (const auto& line : lines) {
        if (line.starts_with("info API /api/v1/shot 响应: ")) return lines;
      }
      if (std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::yield();
    }
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", server_->port(), path); }

  fs::path base_, root_;
  FakeClock clock_;
  Logger logger_{clock_};
  std::shared_ptr<MemorySink> sink_;
  Config config_;
  FakeCamera camera_;
  std::unique_ptr<http::HttpServer> server_;
};

struct StaticCase {
  std::string name;
  std::string method;
  std::string path;
  std::vector<std::string> headers;
  long status;
  std::vector<std::pair<std::string, std::string>> expectHeaders;
  std::optional<std::string> body;
};

TEST_F(HttpServerTest, StaticFilesAnswerAsAFileServerShould) {
  start();
  const std::string data = pattern(1000);
  const std::vector<StaticCase> cases = {
      {"whole file",
       "GET",
       "/data.bin",
       {},
       200,
       {{"content-type", "application/octet-stream"},
        {"content-length", "1000"},
        {"last-modified", kMtimeText},
        {"accept-ranges", "bytes"}},
       data},
      {"jpeg",
       "GET",
       "/20240105/20240105-083000.jpg",
       {},
       200,
       {{"content-type", "image/jpeg"}},
       std::string("\xFF\xD8jpeg-bytes\xFF\xD9")},
      {"head", "HEAD", "/data.bin", {}, 200, {{"content-length", "1000"}, {"last-modified", kMtimeText}}, ""},
      {"range",
       "GET",
       "/data.bin",
       {"Range: bytes=0-9"},
       206,
       {{"content-range", "bytes 0-9/1000"}},
       data.substr(0, 10)},
      {"open range",
       "GET",
       "/data.bin",
       {"Range: bytes=990-"},
       206,
       {{"content-range", "bytes 990-999/1000"}},
       data.substr(990)},
      {"suffix range",
       "GET",
       "/data.bin",
       {"Range: bytes=-5"},
       206,
       {{"content-range", "bytes 995-999/1000"}},
       data.substr(995)},
      {"unsatisfiable", "GET", "/data.bin", {"Range: bytes=5000-"}, 416, {{"content-range", "bytes */1000"}}, {}},
      {"malformed range", "GET", "/data.bin", {"Range: bytes=x-y"}, 200, {}, data},
      {"not modified",
       "GET",
       "/data.bin",
       {"If-Modified-Since: " + kMtimeText},
       304,
       {{"last-modified", kMtimeText}},
       ""},
      {"modified since", "GET", "/data.bin", {"If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT"}, 200, {}, data},
      {"unmodified since", "GET", "/data.bin", {"If-Unmodified-Since: Sat, 05 Nov 1994 08:49:37 GMT"}, 412, {}, {}},
      {"if-range same date", "GET", "/data.bin", {"Range: bytes=0-1", "If-Range: " + kMtimeText}, 206, {}, "ab"},
      {"if-range other date",
       "GET",
       "/data.bin",
       {"Range: bytes=0-1", "If-Range: Sat, 05 Nov 1994 08:49:37 GMT"},
       200,
       {},
       data},
      {"index.html", "GET", "/site/", {}, 200, {{"content-type", "text/html; charset=utf-8"}}, "<p>index</p>\n"},
      {"dir without slash", "GET", "/20240105", {}, 301, {{"location", "/20240105/"}}, {}},
      {"redirect keeps query", "GET", "/20240105?a=1&b=%20", {}, 301, {{"location", "/20240105/?a=1&b=%20"}}, {}},
      {"file with slash", "GET", "/data.bin/", {}, 301, {{"location", "/data.bin"}}, {}},
      {"missing", "GET", "/nothing.jpg", {}, 404, {}, "404 page not found\n"},
      {"missing day", "GET", "/20991231/", {}, 404, {}, {}},
      {"space hash percent", "GET", "/with%20space%20%231%20%25.txt", {}, 200, {}, "odd name\n"},
      {"chinese", "GET", "/%E4%B8%AD%E6%96%87.txt", {}, 200, {}, "chinese name\n"},
      {"post", "POST", "/data.bin", {}, 405, {{"allow", "GET, HEAD"}}, "Method not allowed\n"},
      // Traversal, in every encoding: cleaned back below the root or refused.
      {"dotdot", "GET", "/../secret.txt", {}, 404, {}, {}},
      {"dotdot clamps to root", "GET", "/20240105/../../../inside.txt", {}, 200, {}, "inside\n"},
      {"encoded dots", "GET", "/%2e%2e/%2E%2E/secret.txt", {}, 404, {}, {}},
      {"encoded slash", "GET", "/..%2fsecret.txt", {}, 400, {}, {}},
      {"backslash", "GET", "/..\\secret.txt", {}, 400, {}, {}},
      {"encoded backslash", "GET", "/..%5csecret.txt", {}, 400, {}, {}},
      {"NUL", "GET", "/data.bin%00.txt", {}, 400, {}, {}},
      {"overlong dot", "GET", "/%c0%ae%c0%ae/secret.txt", {}, 400, {}, {}},
      {"overlong 3-byte dot", "GET", "/%e0%80%ae%e0%80%ae/secret.txt", {}, 400, {}, {}},
      {"symlink out of the root", "GET", "/link-out", {}, 404, {}, {}},
      {"symlink inside the root", "GET", "/link-in", {}, 200, {}, data},
      {"shot path with slash is static", "GET", "/api/v1/shot/", {}, 404, {}, {}},
      // Only a "%" with two hex digits is an escape: no shot, the path is refused.
      {"shot path with a broken escape",
       "GET",
       "/api/v1/shot%+1",
       {},
       400,
       {},
       "400 Bad Request: invalid percent escape\n"},
  };
  for (const StaticCase& c : cases) {
    const HttpReply reply = httpRequest(url(c.path), c.method, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.error;
    for (const auto& [name, value] : c.expectHeaders) EXPECT_EQ(reply.header(name), value) << c.name << " " << name;
    if (c.body) {
      EXPECT_EQ(reply.body, *c.body) << c.name;
    }
    EXPECT_EQ(reply.body.find("SECRET"), std::string::npos) << c.name;
  }
  EXPECT_EQ(camera_.taken(), 0);
}

TEST_F(HttpServerTest, SeveralRangesComeAsMultipartByteranges) {
  start();
  const HttpReply reply = httpRequest(url("/data.bin"), "GET", {"Range: bytes=0-1,-3"});
  ASSERT_EQ(reply.status, 206);
  const std::string type = reply.header("content-type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string expected =
      "--" + boundary +
      "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-1/1000\r\n\r\nab"
      "\r\n--" +
      boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 997-999/1000\r\n\r\n" +
      pattern(1000).substr(997) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(reply.body, expected);
  EXPECT_EQ(reply.header("content-length"), std::to_string(expected.size()));
}

TEST_F(HttpServerTest, ListingIsTheGallery) {
  start();
  const HttpReply root = httpRequest(url("/"));
  ASSERT_EQ(root.status, 200);
  EXPECT_EQ(root.header("content-type"), "text/html; charset=utf-8");
  // Day directories are listed without being opened: their photos are counted on their own pages.
  const size_t d5 = root.body.find(R"(<a href="20240105/">2024-01-05</a><span class="note"></span>)");
  const size_t d4 = root.body.find(R"(<a href="20240104/">2024-01-04</a><span class="note"></span>)");
  ASSERT_NE(d5, std::string::npos) << root.body;
  ASSERT_NE(d4, std::string::npos);
  EXPECT_LT(d5, d4);
  EXPECT_NE(root.body.find(R"(href="with%20space%20%231%20%25.txt")"), std::string::npos);
  EXPECT_NE(root.body.find(R"(href="%E4%B8%AD%E6%96%87.txt")"), std::string::npos);

  const HttpReply day = httpRequest(url("/20240105/"));
  ASSERT_EQ(day.status, 200);
  EXPECT_NE(day.body.find(R"(<img src="/api/v1/thumb/20240105/20240105-120101.jpg")"), std::string::npos) << day.body;
  EXPECT_NE(day.body.find("<figcaption>08:30:00</figcaption>"), std::string::npos);
}

// The configuration is hidden by what its path names now: an editor that saves by
// renaming a new file over it, and second names (hard links) made afterwards for it or
// for files of the log directory, reach nothing; an ordinary file with two names is served.
TEST_F(HttpServerTest, ConfigurationReplacedUnderTheServiceAndSecondNamesStayHidden) {
  const fs::path logs = base_ / "logs";
  writeFile(root_ / "config.json", R"({"wms":{"api_url":"http://user:password@127.0.0.1:1/"}})");
  writeFile(logs / "main.log", "password in a log line\n");
  config_.Log.Directory = logs.string();
  start({.configFile = (root_ / "config.json").string()});
  EXPECT_EQ(httpRequest(url("/config.json")).status, 404);

  writeFile(root_ / "saving.tmp", R"({"wms":{"api_url":"http://user:password2@127.0.0.1:1/"}})");
  fs::rename(root_ / "saving.tmp", root_ / "config.json");
  fs::create_hard_link(root_ / "config.json", root_ / "settings.txt");
  fs::create_hard_link(logs / "main.log", root_ / "main.txt");
  writeFile(logs / "main-20240105.log", "password in a rotated log\n");  // made after start
  fs::create_hard_link(logs / "main-20240105.log", root_ / "rotated.txt");
  fs::create_hard_link(root_ / "data.bin", root_ / "data-again.bin");

  for (const char* path : {"/config.json", "/settings.txt", "/main.txt", "/rotated.txt", "/%63onfig.json"}) {
    const HttpReply reply = httpRequest(url(path));
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body.find("password"), std::string::npos) << path;
    EXPECT_EQ(httpRequest(url(fmt::format("/api/v1/thumb{}", path))).status, 404) << path;
  }
  EXPECT_EQ(httpRequest(url("/data-again.bin")).body, pattern(1000));
  const HttpReply listing = httpRequest(url("/"));
  ASSERT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("data-again.bin"), std::string::npos);
  for (const char* name : {"config.json", "settings.txt", "main.txt", "rotated.txt"}) {
    EXPECT_EQ(listing.body.find(name), std::string::npos) << name << " listed";
  }
}

// A photo reached through an absolute link inside the archive is served, listed in the
// grid and has its thumbnail, like any other.
TEST_F(HttpServerTest, PhotoBehindAnAbsoluteLinkInsideHasItsThumbnail) {
  fs::create_symlink(root_ / "20240104" / "20240104-235959.jpg", root_ / "20240105" / "20240105-090000.jpg");
  fs::create_symlink(base_ / "secret.txt", root_ / "20240105" / "20240105-100000.jpg");
  start();
  EXPECT_EQ(httpRequest(url("/20240105/20240105-090000.jpg")).body, "\xFF\xD8old\xFF\xD9");
  EXPECT_EQ(httpRequest(url("/api/v1/thumb/20240105/20240105-090000.jpg")).status, 200);
  EXPECT_EQ(httpRequest(url("/20240105/20240105-100000.jpg")).status, 404);
  EXPECT_EQ(httpRequest(url("/api/v1/thumb/20240105/20240105-100000.jpg")).status, 404);
  const HttpReply day = httpRequest(url("/20240105/"));
  EXPECT_NE(day.body.find(R"(src="/api/v1/thumb/20240105/20240105-090000.jpg")"), std::string::npos) << day.body;
  EXPECT_EQ(day.body.find("20240105-100000"), std::string::npos) << day.body;
}

TEST_F(HttpServerTest, ShotAnswersWithThePhotoPathWhichIsThenServed) {
  start();
  const HttpReply reply = httpRequest(url("/api/v1/shot?ignored=1"));
  ASSERT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  const std::string time = localText(clock_.now());
  EXPECT_EQ(reply.body, R"({"time":")" + time +
                            R"(","path":"20240105/20240105-083001.jpg","error":""})"
                            "\n");
  EXPECT_EQ(linesAfterShot().back(),
            "info API /api/v1/shot 响应: time=" + time + " path=20240105/20240105-083001.jpg error=");

  // The same directory serves the photo under that path.
  writeFile(root_ / "20240105" / "20240105-083001.jpg", "\xFF\xD8new\xFF\xD9");
  const HttpReply photo = httpRequest(url("/20240105/20240105-083001.jpg"));
  EXPECT_EQ(photo.status, 200);
  EXPECT_EQ(photo.header("content-type"), "image/jpeg");
  EXPECT_EQ(photo.body, "\xFF\xD8new\xFF\xD9");
}

TEST_F(HttpServerTest, AnswersCarryNosniffPagesAndActiveFilesAContentPolicyShotsNoStore) {
  writeFile(root_ / "drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>");
  start();
  const HttpReply file = httpRequest(url("/data.bin"));
  ASSERT_EQ(file.status, 200) << file.error;
  EXPECT_EQ(file.header("x-content-type-options"), "nosniff");
  EXPECT_FALSE(file.has("content-security-policy"));

  const HttpReply svg = httpRequest(url("/drawing.svg"));
  ASSERT_EQ(svg.status, 200);
  EXPECT_EQ(svg.header("content-type"), "image/svg+xml");
  EXPECT_EQ(svg.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(svg.header("content-security-policy"), "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; sandbox");

  const HttpReply page = httpRequest(url("/site/index.html"));
  EXPECT_EQ(page.header("content-security-policy"), svg.header("content-security-policy"));

  // The gallery uses an inline style sheet and images of its own origin, nothing else.
  const HttpReply listing = httpRequest(url("/"));
  ASSERT_EQ(listing.status, 200);
  EXPECT_EQ(listing.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(listing.header("content-security-policy"),
            "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");
  EXPECT_EQ(listing.body.find("<script"), std::string::npos);

  const HttpReply missing = httpRequest(url("/nothing-here"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("x-content-type-options"), "nosniff");

  const HttpReply shot = httpRequest(url("/api/v1/shot"));
  ASSERT_EQ(shot.status, 200);
  EXPECT_EQ(shot.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(shot.header("cache-control"), "no-store");
}

TEST_F(HttpServerTest, FailedShotIs200WithTheErrorText) {
  start();
  camera_.setError("拍照失败，重试3次后放弃");
  const HttpReply reply = httpRequest(url("/api/v1/shot"));
  ASSERT_EQ(reply.status, 200);
  const std::string time = localText(clock_.now());
  EXPECT_EQ(reply.body, R"({"time":")" + time +
                            R"(","path":"","error":"拍照失败，重试3次后放弃"})"
                            "\n");
  EXPECT_EQ(linesAfterShot().back(),
            "info API /api/v1/shot 响应: time=" + time + " path= error=拍照失败，重试3次后放弃");
}

TEST_F(HttpServerTest, ShotAnswerEscapesLikeTheLog) {
  start();
  camera_.setError("bad <\"x\">\n");
  const HttpReply reply = httpRequest(url("/api/v1/shot"));
  std::string expected = R"({"time":)" + jsonString(localText(clock_.now())) + R"(,"path":"","error":)" +
                         jsonString("bad <\"x\">\n") + "}\n";
  EXPECT_EQ(reply.body, expected);
  EXPECT_NE(reply.body.find("\\u003c"), std::string::npos);
}

TEST_F(HttpServerTest, ShotRefusesEveryMethodButGet) {
  start();
  for (const std::string method : {"POST", "PUT", "DELETE", "HEAD", "get", "OPTIONS", "PATCH"}) {
    const HttpReply reply = httpRequest(url("/api/v1/shot"), method);
    EXPECT_EQ(reply.status, 405) << method;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << method;
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << method;
    EXPECT_EQ(reply.body, method == "HEAD" ? "" : "Method not allowed\n") << method;
  }
  EXPECT_EQ(camera_.taken(), 0);
  for (const auto& line : sink_->lines()) EXPECT_EQ(line.find("/api/v1/shot"), std::string::npos) << line;
}

TEST_F(HttpServerTest, FiftyShotsQueueOnTheCameraWhileFilesAreStillServed) {
  constexpr int kShots = 50;
  config_.HttpServer.MaxWaitingShots = kShots;
  start({.workerThreads = 2});
  camera_.closeGate();
  std::vector<HttpReply> replies(kShots);
  std::vector<std::thread> clients;
  for (int i = 0; i < kShots; ++i) {
    clients.emplace_back([&, i] { replies[i] = httpRequest(url("/api/v1/shot")); });
  }
  ASSERT_TRUE(camera_.waitEntered(kShots)) << "every shot runs at once, waiting on the camera";
  // Fifty connections held for their shots take none of the two workers.
  const HttpReply file = httpRequest(url("/data.bin"));
  EXPECT_EQ(file.status, 200);
  camera_.openGate();
  for (auto& t : clients) t.join();
  std::set<std::string> paths;
  for (const HttpReply& reply : replies) {
    ASSERT_EQ(reply.status, 200) << reply.error;
    const auto json = nlohmann::json::parse(reply.body);
    EXPECT_EQ(json.at("error"), "");
    paths.insert(json.at("path").get<std::string>());
  }
  EXPECT_EQ(paths.size(), 50u) << "each request got its own photo";
  EXPECT_EQ(camera_.taken(), kShots);
}

TEST_F(HttpServerTest, ClientGoneDuringShotIsLoggedAndOthersAreServed) {
  start();
  camera_.closeGate();
  {
    RawConnection client(server_->port());
    ASSERT_TRUE(client.send("GET /api/v1/shot HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(camera_.waitEntered(1));
    client.reset();
  }
  camera_.openGate();
  // The shot still ends and is logged; its answer had nowhere to go.
  const auto lines = linesAfterShot();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("error 序列化拍照响应失败: ")) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "info API /api/v1/shot 响应: time=" + localText(clock_.now()) +
                              " path=20240105/20240105-083001.jpg error=");
  EXPECT_EQ(httpRequest(url("/inside.txt")).body, "inside\n");
}

TEST_F(HttpServerTest, ClientVanishingMidFileLeavesTheServiceServing) {
  writeFile(root_ / "big.jpg", pattern(8 << 20));
  start();
  for (int i = 0; i < 5; ++i) {
    RawConnection client(server_->port());
    ASSERT_TRUE(client.send("GET /big.jpg HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(client.readUntil("\r\n\r\n", kBound).find("200 OK"), std::string::npos);
    client.reset();
  }
  EXPECT_EQ(httpRequest(url("/inside.txt")).body, "inside\n");
}

TEST_F(HttpServerTest, MalformedAndEnormousRequestsAreRefused) {
  start();
  struct RawCase {
    std::string name;
    std::string request;
    std::string statusLine;  // expected start of the answer; "" for a closed connection
  };
  const std::string hugeHeader = "X-Big: " + std::string(1200 * 1024, 'a') + "\r\n";
  const std::string bigHeader = "X-Big: " + std::string(42 * 1024, 'a') + "\r\n";
  const std::string fitHeader = "X-Big: " + std::string(30 * 1024, 'a') + "\r\n";
  const std::vector<RawCase> cases = {
      {"garbage", "GARBAGE\r\n\r\n", ""},
      {"no host", "GET /inside.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"header without colon", "GET /inside.txt HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", "HTTP/1.1 400"},
      {"raw NUL in path", "GET /inside.txt\0.jpg HTTP/1.1\r\nHost: x\r\n\r\n"s, "HTTP/1.1 400"},
      {"relative path", "GET ../secret.txt HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"dotdot on the wire", "GET /../../secret.txt HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404"},
      {"unknown version", "GET /inside.txt HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 505"},
      {"headers over 1 MiB", "GET /inside.txt HTTP/1.1\r\nHost: x\r\n" + hugeHeader + "\r\n", "HTTP/1.1 431"},
      {"headers over the bound", "GET /inside.txt HTTP/1.1\r\nHost: x\r\n" + bigHeader + "\r\n", "HTTP/1.1 431"},
      {"headers under the bound", "GET /inside.txt HTTP/1.1\r\nHost: x\r\n" + fitHeader + "\r\n", "HTTP/1.1 200"},
      {"endless request line", "GET /" + std::string(2 << 20, 'a'), "HTTP/1.1 414"},
  };
  for (const RawCase& c : cases) {
    RawConnection client(server_->port());
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    const std::string answer = client.readUntil("\r\n", kBound);
    if (c.statusLine.empty()) {
      EXPECT_TRUE(client.waitClosed(kBound)) << c.name;
    } else {
      EXPECT_TRUE(answer.starts_with(c.statusLine)) << c.name << ": " << answer.substr(0, 80);
    }
    EXPECT_EQ(answer.find("SECRET"), std::string::npos) << c.name;
  }
  EXPECT_EQ(httpRequest(url("/inside.txt")).body, "inside\n");
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreClosedAtAccept) {
  start({.maxConnections = 4, .workerThreads = 1});
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server_->port()));
    // A request and its answer prove the connection was accepted and counted.
    idle.back()->send("GET /inside.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(idle.back()->readUntil("inside\n", kBound).find("inside\n"), std::string::npos);
  }
  RawConnection refused(server_->port());
  EXPECT_TRUE(refused.waitClosed(kBound));
  idle.pop_back();  // one closes; the next connection is served
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  HttpReply reply;
  do {
    reply = httpRequest(url("/inside.txt"));
  } while (reply.status != 200 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(reply.body, "inside\n");
}

TEST_F(HttpServerTest, IdleConnectionsCloseAfterTheTimeoutButShotsInProgressDoNot) {
  start({.idleTimeout = 120s});
  camera_.closeGate();
  RawConnection shot(server_->port());
  ASSERT_TRUE(shot.send("GET /api/v1/shot HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(camera_.waitEntered(1));
  RawConnection idle(server_->port());
  RawConnection dribbling(server_->port());
  ASSERT_TRUE(dribbling.send("GET /inside.txt HTTP/1.1\r\nHo"));
  RawConnection kept(server_->port());
  ASSERT_TRUE(kept.send("GET /inside.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string first = kept.readUntil("inside\n", kBound);
  ASSERT_NE(first.find("inside\n"), std::string::npos) << first;

  clock_.advance(119s);
  // Still open at 119 s: a second request on it is answered.
  ASSERT_TRUE(kept.send("GET /inside.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(kept.readUntil("inside\n", kBound).find("inside\n"), std::string::npos);

  clock_.advance(2s);
  EXPECT_TRUE(idle.waitClosed(kBound));
  EXPECT_TRUE(dribbling.waitClosed(kBound)) << "a request never completed counts as idle";
  clock_.advance(600s);
  EXPECT_TRUE(kept.waitClosed(kBound));
  // The shot's connection outlived all of them and gets its answer.
  camera_.openGate();
  EXPECT_NE(shot.readUntil("\"error\":\"\"}\n", kBound).find("HTTP/1.1 200"), std::string::npos);
}

// Waits, within kBound, until `done()` holds.
template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(HttpServerTest, TrickledHeadIsClosedAfterItsDeadlineWhileKeptAliveClientsStay) {
  start({.idleTimeout = 120s, .headTimeout = 30s});
  RawConnection kept(server_->port());
  ASSERT_TRUE(kept.send("GET /inside.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(kept.readUntil("inside\n", kBound).find("inside\n"), std::string::npos);
  RawConnection trickling(server_->port());
  ASSERT_TRUE(trickling.send("GET /inside.txt HTTP/1.1\r\nHo"));
  ASSERT_TRUE(eventually([&] { return server_->connectionsReceivingHead() == 1; }));
  // Served at once beside it.
  EXPECT_EQ(httpRequest(url("/inside.txt")).body, "inside\n");

  clock_.advance(29s);
  ASSERT_TRUE(trickling.send("st"));  // another byte buys no time
  clock_.advance(1s);
  EXPECT_TRUE(trickling.waitClosed(kBound)) << "a head not complete 30 s after its first byte";
  // The kept-alive connection waited as long without starting a request: it is served.
  ASSERT_TRUE(kept.send("GET /inside.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(kept.readUntil("inside\n", kBound).find("HTTP/1.1 200"), std::string::npos);
}

TEST_F(HttpServerTest, StalledReaderOfALargeFileIsClosedWhileOthersAreServed) {
  writeFile(root_ / "large.bin", std::string(size_t{32} << 20, 'x'));
  start({.stallTimeout = 30s});
  RawConnection stalled(server_->port(), "", 4096);
  ASSERT_TRUE(stalled.send("GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server_->openConnections() == 1; }));
  // Served at once beside it.
  EXPECT_EQ(httpRequest(url("/inside.txt")).body, "inside\n");
  // It reads nothing, so its answer stops moving once the buffers are full; every 30 s
  // the sweep finds it where it was and closes it (with the file it was sending).
  ASSERT_TRUE(eventually([&] {
    clock_.advance(30s);
    const auto settle = std::chrono::steady_clock::now() + 50ms;
    while (server_->openConnections() != 0 && std::chrono::steady_clock::now() < settle) std::this_thread::yield();
    return server_->openConnections() == 0;
  })) << "a reader that stopped reading holds its place";
}

TEST_F(HttpServerTest, ConnectionsBeyondTheLimitOfOneAddressAreRefusedAnotherAddressIsServed) {
  config_.HttpServer.MaxConnectionsPerAddress = 64;
  start();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(held.back()->send("GET /inside.txt HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    ASSERT_NE(held.back()->readUntil("inside\n", kBound).find("inside\n"), std::string::npos) << i;
  }
  RawConnection sixtyFifth(server_->port());
  sixtyFifth.send("GET /inside.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string refused = sixtyFifth.readUntilClosed(kBound);
  EXPECT_EQ(refused.find("inside"), std::string::npos) << refused;
  RawConnection other(server_->port(), "127.0.0.2");
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(other.send("GET /inside.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(other.readUntil("inside\n", kBound).find("HTTP/1.1 200"), std::string::npos);
}

TEST_F(HttpServerTest, AThousandIdleConnectionsDoNotStopTheService) {
  config_.HttpServer.MaxConnectionsPerAddress = 1000;  // the test's clients share one address
  start();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 999; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // The thousandth connection is served, and stays open.
  RawConnection last(server_->port());
  ASSERT_TRUE(last.send("GET /inside.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(last.readUntil("inside\n", kBound).find("HTTP/1.1 200"), std::string::npos);
  // Accepting threads announce their connections in any order: wait until all thousand
  // count, so the next one is the one over the cap.
  const auto counted = std::chrono::steady_clock::now() + kBound;
  while (server_->openConnections() < 1000 && std::chrono::steady_clock::now() < counted) {
    std::this_thread::yield();
  }
  ASSERT_EQ(server_->openConnections(), 1000u);
  RawConnection overCap(server_->port());
  EXPECT_TRUE(overCap.waitClosed(kBound)) << "the 1001st connection is closed at accept";
  idle.pop_back();
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  HttpReply reply;
  do {
    reply = httpRequest(url("/inside.txt"));
  } while (reply.status != 200 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(reply.status, 200) << "a place freed is taken again";
}

TEST_F(HttpServerTest, PortInUseIsLoggedAndTheFirstServerKeepsServing) {
  start();
  Config second = config_;
  second.HttpServer.Port = server_->port();
  auto other = http::StartHttpServer(second, logger_, [](const http::StillWanted&) { return Result<std::string>("x"); },
                                     {.host = "127.0.0.1", .clock = &clock_});
  EXPECT_FALSE(other->listening());
  EXPECT_EQ(other->port(), 0);
  const auto lines = sink_->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            fmt::format("info HTTP图片服务启动，监听 127.0.0.1:{}，图片目录: {}", server_->port(), root_.string()));
  EXPECT_EQ(lines.back(), fmt::format("error HTTP图片服务异常退出: listen tcp 127.0.0.1:{}: bind: Address already in use",
                                      server_->port()));
  other.reset();
  EXPECT_EQ(httpRequest(url("/inside.txt")).body, "inside\n");
}

TEST_F(HttpServerTest, ConfiguredHostIsTheOnlyAddressServed) {
  const auto served = [](uint16_t port, std::string_view address) {
    return httpRequest(fmt::format("http://{}:{}/inside.txt", address, port)).status;
  };
  config_.HttpServer.Host = "127.0.0.1";
  server_ = http::StartHttpServer(config_, logger_, nullptr, {.clock = &clock_});
  ASSERT_TRUE(server_->listening());
  EXPECT_EQ(sink_->lines().back(),
            fmt::format("info HTTP图片服务启动，监听 127.0.0.1:0，图片目录: {}", root_.string()));
  EXPECT_EQ(served(server_->port(), "127.0.0.1"), 200);
  EXPECT_EQ(served(server_->port(), "127.0.0.2"), 0) << "listening on 127.0.0.2 too";
  const uint16_t port = server_->port();
  server_.reset();

  // The other address works here: chosen, it is served on the same port.
  config_.HttpServer.Host = "127.0.0.2";
  config_.HttpServer.Port = port;
  server_ = http::StartHttpServer(config_, logger_, nullptr, {.clock = &clock_});
  ASSERT_TRUE(server_->listening()) << ::testing::PrintToString(sink_->lines());
  EXPECT_EQ(served(port, "127.0.0.2"), 200);
}

TEST_F(HttpServerTest, MissingDataDirectoryAnswers404) {
  config_.HttpServer.DataDir = (base_ / "not-yet").string();
  start();
  EXPECT_EQ(httpRequest(url("/")).status, 404);
  EXPECT_EQ(httpRequest(url("/a.jpg")).status, 404);
  fs::create_directories(base_ / "not-yet");
  EXPECT_EQ(httpRequest(url("/")).status, 200) << "the directory is looked up per request";
}

TEST_F(HttpServerTest, PathsUnderApiAreTheServicesOwnNeverFilesOfTheDirectory) {
  fs::create_directories(root_ / "api" / "v1");
  std::ofstream(root_ / "api" / "v1" / "live") << "a file that must not stand in for the page";
  std::ofstream(root_ / "api" / "notes.txt") << "kept out";
  start();
  EXPECT_EQ(httpRequest(url("/api/notes.txt")).status, 404);
  EXPECT_EQ(httpRequest(url("/%61pi/notes.txt")).status, 404) << "decoded before it is judged";
  EXPECT_EQ(httpRequest(url("/api")).status, 404);
  const auto page = httpRequest(url("/api/v1/live"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("must not stand in"), std::string::npos);
}

TEST_F(HttpServerTest, ServesOverIpv6Loopback) {
  config_.HttpServer.Port = 0;
  server_ = http::StartHttpServer(config_, logger_, [](const http::StillWanted&) { return Result<std::string>("x"); },
                                  {.host = "::1", .clock = &clock_});
  if (!server_->listening()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(httpRequest(fmt::format("http://[::1]:{}/inside.txt", server_->port())).body, "inside\n");
}

TEST(AbsoluteDataDir, JoinsRelativeDirectoriesToTheWorkingDirectory) {
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(http::absoluteDataDir(""), cwd);
  EXPECT_EQ(http::absoluteDataDir("pics/./day/.."), cwd + "/pics");
  EXPECT_EQ(http::absoluteDataDir("/srv//pics/"), "/srv/pics");
}

TEST(AbsoluteDataDir, UnknownWorkingDirectoryIsLoggedAndNothingListens) {
  // The working directory is process-wide: change it in a child process only.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char tmpl[] = "/tmp/http_cwd.XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr || ::chdir(dir) != 0 || ::rmdir(dir) != 0) ::_exit(2);
    FakeClock clock;
    Logger logger(clock);
    auto sink = std::make_shared<MemorySink>();
    logger.setOutput(sink);
    Config config;
    config.HttpServer.DataDir = "pics";
    auto server = http::StartHttpServer(config, logger, nullptr, {.host = "127.0.0.1"});
    const auto lines = sink->lines();
    const bool ok = !server->listening() && lines.size() == 1 &&
                    lines[0] == "error 解析图片目录路径失败: getwd: No such file or directory";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
