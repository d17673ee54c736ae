#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/json_string.h"
#include "linesim/wms/wms_sim.h"
#include "support/fake_clock.h"
#include "support/memory_sink.h"
#include "wms/wms_client.h"

namespace {

using linesim::WmsAnswer;
using linesim::WmsSimulator;
using namespace std::chrono_literals;

constexpr auto kWaitBound = 10s;

// Sets or removes environment variables and puts the old values back on destruction.
class ScopedEnv {
 public:
  ScopedEnv& set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old == nullptr ? std::nullopt : std::optional<std::string>(old)});
    apply(name, value);
    return *this;
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first.c_str(), it->second);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::unique_ptr<WmsSimulator> startSimulator() {
  auto sim = WmsSimulator::start();
  EXPECT_TRUE(sim.has_value()) << (sim ? "" : sim.error().message);
  return sim ? std::move(*sim) : nullptr;
}

class WMSClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.set(name, std::nullopt);
    }
    sim_ = startSimulator();
    ASSERT_NE(sim_, nullptr);
    config_.WMS.APIURL = sim_->url();
    config_.WMS.LocCode = "A-01";
    logger_.setOutput(sink_);
  }

  std::unique_ptr<WMSClient> makeClient(WMSClientOptions options = {}) {
    return std::make_unique<WMSClient>(config_, logger_, options);
  }

  std::string errorOf(WMSClient& client, std::string_view barcode = "C1", std::string_view picture = "") {
    const Status status = client.ReportBarcode(barcode, picture);
    return status ? std::string("ok") : status.error().message;
  }

  ScopedEnv env_;
  FakeClock clock_;
  Logger logger_{clock_};
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Config config_;
  std::unique_ptr<WmsSimulator> sim_;
};

TEST_F(WMSClientTest, SendsOnePlainPostWithTheEncodedBody) {
  struct Case {
    std::string barcode, locCode, picture, body;
  };
  const std::string longUrl = "http://pics/" + std::string(5000, 'p') + ".jpg";
  const std::vector<Case> cases = {
      {"C1", "A-01", "", R"({"containerCode":"C1","locationCode":"A-01","pictureUrl":""})"},
      {"", "", "", R"({"containerCode":"","locationCode":"","pictureUrl":""})"},
      {"q\"b\\s", "L", "", R"({"containerCode":"q\"b\\s","locationCode":"L","pictureUrl":""})"},
      {std::string("\x01\n\t\x00z", 5), "L", "",
       R"({"containerCode":"\u0001\n\t\u0000z","locationCode":"L","pictureUrl":""})"},
      {"a&b<c>", "L", "http://p/x.jpg?a=1&b=2",
       R"({"containerCode":"a\u0026b\u003cc\u003e","locationCode":"L","pictureUrl":"http://p/x.jpg?a=1\u0026b=2"})"},
      {"\xff\xfe"
       "ok\xc3",
       "库位\xe2\x80\xa8", "",
       R"({"containerCode":"\ufffd\ufffdok\ufffd","locationCode":"库位\u2028","pictureUrl":""})"},
      {"C2", "L", longUrl, R"({"containerCode":"C2","locationCode":"L","pictureUrl":")" + longUrl + "\"}"},
  };
  auto client = makeClient();
  for (const auto& c : cases) {
    sim_->clearRequests();
    config_.WMS.LocCode = c.locCode;
    ASSERT_EQ(errorOf(*client, c.barcode, c.picture), "ok") << c.body;
    const auto requests = sim_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/report");
    EXPECT_EQ(r.body, c.body);
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), "application/json");
    ASSERT_NE(r.header("Content-Length"), nullptr);
    EXPECT_EQ(*r.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(r.header("Transfer-Encoding"), nullptr);
    EXPECT_EQ(r.header("Expect"), nullptr);
    ASSERT_NE(r.header("Accept-Encoding"), nullptr);
    EXPECT_NE(r.header("Accept-Encoding")->find("gzip"), std::string::npos);
  }
}

// The names of a request's headers, lower-cased and sorted (repeats kept).
std::vector<std::string> headerNames(const linesim::WmsRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(asciiLower(name));
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(WMSClientTest, SendsNoHeaderBeyondTheFiveItNeeds) {
  const std::vector<std::string> expected = {"accept-encoding", "content-length", "content-type", "host", "user-agent"};
  auto final = startSimulator();
  ASSERT_NE(final, nullptr);
  auto client = makeClient();
  ASSERT_EQ(errorOf(*client), "ok");
  ASSERT_EQ(sim_->requestCount(), 1u);
  EXPECT_EQ(headerNames(sim_->requests()[0]), expected);

  // A POST repeated after a redirect carries the same five.
  for (int status : {307, 308}) {
    sim_->clearRequests();
    final->clearRequests();
    sim_->enqueue(WmsAnswer::redirect(status, final->url("/final")));
    ASSERT_EQ(errorOf(*client), "ok") << status;
    ASSERT_EQ(final->requestCount(), 1u) << status;
    EXPECT_EQ(headerNames(final->requests()[0]), expected) << status;
  }

  // So does one sent through an HTTP proxy (here the second simulator plays the proxy).
  ScopedEnv env;
  env.set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(final->port()));
  final->clearRequests();
  ASSERT_EQ(errorOf(*client), "ok");
  ASSERT_EQ(final->requestCount(), 1u);
  EXPECT_EQ(headerNames(final->requests()[0]), expected);
}

TEST_F(WMSClientTest, ReusesItsConnectionBetweenReports) {
  auto client = makeClient();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(errorOf(*client), "ok");
  EXPECT_EQ(sim_->requestCount(), 5u);
  EXPECT_EQ(sim_->connectionCount(), 1u);
}

TEST_F(WMSClientTest, LogsTheAttemptAndTheSuccess) {
  sim_->setDefault(WmsAnswer::reply(200, R"({"success":true,"data":{"id":7}})"));
  auto client = makeClient();
  ASSERT_EQ(errorOf(*client, "C<1>", "http://p/1.jpg"), "ok");
  const auto messages = sink_->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0],
            "WMSClient.ReportBarcode 上报条码到WMS API=" + sim_->url() + ", 条码=C<1>, 位置=A-01, 图片=http://p/1.jpg");
  EXPECT_EQ(messages[1],
            "WMSClient.ReportBarcode 成功上报条码到WMS 条码=C<1> "
            R"(请求={"containerCode":"C\u003c1\u003e","locationCode":"A-01","pictureUrl":"http://p/1.jpg"}, )"
            R"(响应={"success":true,"data":{"id":7}})");
}

TEST_F(WMSClientTest, JudgesTheAnswer) {
  struct Case {
    WmsAnswer answer;
    std::string error;  // "ok", the exact message, or its start when ending in "…"
  };
  const std::vector<Case> cases = {
      {WmsAnswer::reply(200, R"({"success":true})"), "ok"},
      {WmsAnswer::reply(200, R"({"Success":true})"), "ok"},
      {WmsAnswer::reply(200, R"({"success":true,"data":{"id":7}})"), "ok"},
      {WmsAnswer::reply(200, "{\"success\":true,\"msg\":\"\xb3\xc9\xb9\xa6\"}"), "ok"},
      {WmsAnswer::reply(200, "{}"), "WMS API返回业务错误: success=false, 响应: {}"},
      {WmsAnswer::reply(200, "null"), "WMS API返回业务错误: success=false, 响应: null"},
      {WmsAnswer::reply(200, R"({"success":false,"msg":"库位已满"})"),
       R"(WMS API返回业务错误: success=false, 响应: {"success":false,"msg":"库位已满"})"},
      {WmsAnswer::reply(200, ""), "解析WMS响应失败: parse error at line 1, column 1: …"},
      {WmsAnswer::reply(200, R"({"success":true}garbage)"), "解析WMS响应失败: parse error at line 1, column 17: …"},
      {WmsAnswer::reply(200, R"({"success":"true"})"),
       R"(解析WMS响应失败: cannot read a JSON string into member "success", want true, false or null)"},
      {WmsAnswer::reply(200, R"({"success":1})"),
       R"(解析WMS响应失败: cannot read a JSON number into member "success", want true, false or null)"},
      {WmsAnswer::reply(201, R"({"success":true})"), R"(WMS API返回错误: 201 Created, 响应: {"success":true})"},
      {WmsAnswer::reply(204, ""), "WMS API返回错误: 204 No Content, 响应: "},
      {WmsAnswer::reply(502, "<html>bad gateway</html>"),
       "WMS API返回错误: 502 Bad Gateway, 响应: <html>bad gateway</html>"},
      {WmsAnswer::reply(200, R"({"success":true})").gzipped(), "ok"},
      {WmsAnswer::reply(500, "数据库不可用").gzipped(),
       "WMS API返回错误: 500 Internal Server Error, 响应: 数据库不可用"},
      {WmsAnswer::reply(200, "{}").gzipped(), "WMS API返回业务错误: success=false, 响应: {}"},
      // Only gzip is decoded; any other Content-Encoding is judged as received.
      {WmsAnswer::reply(200, R"({"success":true})").withHeader("Content-Encoding", "UTF-8"), "ok"},
      {WmsAnswer::reply(502, "down").withHeader("Content-Encoding", "br"),
       "WMS API返回错误: 502 Bad Gateway, 响应: down"},
  };
  auto client = makeClient();
  for (const auto& c : cases) {
    sim_->enqueue(c.answer);
    const std::string got = errorOf(*client);
    if (c.error.ends_with("…")) {
      const std::string start = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(start)) << c.answer.body << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.answer.body;
    }
  }
  // A failure is only returned: every report logged its attempt line and nothing else.
  for (const auto& entry : sink_->entries()) EXPECT_EQ(entry.level, "info") << entry.msg;
}

TEST_F(WMSClientTest, FollowsRedirectsAndJudgesTheFinalAnswer) {
  struct Case {
    int status;
    std::string method, body;
  };
  const std::string sent = R"({"containerCode":"C1","locationCode":"A-01","pictureUrl":""})";
  const std::vector<Case> cases = {
      {301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", sent}, {308, "POST", sent},
  };
  auto final = startSimulator();
  ASSERT_NE(final, nullptr);
  auto client = makeClient();
  for (const auto& c : cases) {
    sim_->clearRequests();
    final->clearRequests();
    sim_->enqueue(WmsAnswer::redirect(c.status, final->url("/final?from=" + std::to_string(c.status))));
    ASSERT_EQ(errorOf(*client), "ok") << c.status;
    ASSERT_EQ(sim_->requestCount(), 1u);
    const auto got = final->requests();
    ASSERT_EQ(got.size(), 1u) << c.status;
    EXPECT_EQ(got[0].method, c.method) << c.status;
    EXPECT_EQ(got[0].target, "/final?from=" + std::to_string(c.status));
    EXPECT_EQ(got[0].body, c.body) << c.status;
    if (c.method == "POST") {
      ASSERT_NE(got[0].header("Content-Length"), nullptr);
      EXPECT_EQ(*got[0].header("Content-Length"), std::to_string(sent.size()));
    }
  }
  // The final answer is the one judged.
  sim_->enqueue(WmsAnswer::redirect(302, final->url("/final")));
  final->enqueue(WmsAnswer::reply(503, "busy"));
  EXPECT_EQ(errorOf(*client), "WMS API返回错误: 503 Service Unavailable, 响应: busy");

  // Other 3xx answers are final even with a Location.
  final->clearRequests();
  sim_->enqueue(WmsAnswer::redirect(300, final->url("/final")));
  EXPECT_EQ(errorOf(*client), "WMS API返回错误: 300 Multiple Choices, 响应: moved");
  sim_->enqueue(WmsAnswer::redirect(305, final->url("/final")));
  EXPECT_EQ(errorOf(*client), "WMS API返回错误: 305 Use Proxy, 响应: moved");
  EXPECT_EQ(final->requestCount(), 0u);
}

TEST_F(WMSClientTest, StopsAfterTenRedirectsInARow) {
  sim_->setDefault(WmsAnswer::redirect(302, sim_->url()));
  auto client = makeClient();
  const std::string error = errorOf(*client);
  EXPECT_TRUE(error.starts_with("HTTP请求失败: Maximum (10) redirects followed")) << error;
  EXPECT_EQ(sim_->requestCount(), 11u);

  // Ten redirects are allowed.
  sim_->clearRequests();
  for (int i = 0; i < 10; ++i) sim_->enqueue(WmsAnswer::redirect(307, sim_->url("/hop" + std::to_string(i))));
  sim_->setDefault(WmsAnswer{});
  EXPECT_EQ(errorOf(*client), "ok");
  EXPECT_EQ(sim_->requestCount(), 11u);
}

TEST_F(WMSClientTest, GivesUpAfterTheWholeExchangeTimeout) {
  WMSClientOptions options;
  options.timeout = 200ms;
  auto client = makeClient(options);
  sim_->enqueue(WmsAnswer{}.delayed(60s));
  const std::string silent = errorOf(*client);
  EXPECT_TRUE(silent.starts_with("HTTP请求失败: Operation timed out after")) << silent;

  // A body that drips in slower than the time-out: the bytes that arrived are judged.
  sim_->enqueue(WmsAnswer::reply(200, R"({"success":true})").dripping(40ms));
  const std::string dripped = errorOf(*client);
  EXPECT_TRUE(dripped.starts_with("解析WMS响应失败: parse error")) << dripped;

  // The client is still usable afterwards.
  EXPECT_EQ(errorOf(*client), "ok");
}

TEST_F(WMSClientTest, BadPeersGiveErrorsNotCrashes) {
  WMSClientOptions options;
  options.maxAnswerBytes = 1000;
  auto client = makeClient(options);

  sim_->enqueue(WmsAnswer::closeWithoutAnswer());
  const std::string reset = errorOf(*client);
  EXPECT_TRUE(reset.starts_with("HTTP请求失败: ")) << reset;

  const std::string huge(100000, 'x');
  sim_->enqueue(WmsAnswer::reply(500, huge));
  EXPECT_EQ(errorOf(*client), "WMS API返回错误: 500 Internal Server Error, 响应: " + huge.substr(0, 1000));

  // A gzip bomb is cut at the same limit after decompression.
  sim_->enqueue(WmsAnswer::reply(200, R"({"success":true,"pad":")" + std::string(1 << 20, ' ') + "\"}").gzipped());
  const std::string bomb = errorOf(*client);
  EXPECT_TRUE(bomb.starts_with("解析WMS响应失败: parse error")) << bomb.substr(0, 200);

  sim_->enqueue(WmsAnswer::reply(200, "\x1f\x8b garbage").withHeader("Content-Encoding", "gzip"));
  const std::string badGzip = errorOf(*client);
  EXPECT_TRUE(badGzip.starts_with("解析WMS响应失败: ")) << badGzip;

  EXPECT_EQ(errorOf(*client), "ok");
}

TEST_F(WMSClientTest, UnusableUrlsFailBeforeSending) {
  auto closed = startSimulator();
  ASSERT_NE(closed, nullptr);
  const std::string closedUrl = closed->url();
  closed->stop();
  struct Case {
    std::string url, error;  // the exact message, or its start when ending in "…"
  };
  const std::vector<Case> cases = {
      {"", R"(HTTP请求失败: unsupported protocol scheme "")"},
      {"127.0.0.1/api", R"(HTTP请求失败: unsupported protocol scheme "")"},
      {"ftp://127.0.0.1/api", R"(HTTP请求失败: unsupported protocol scheme "ftp")"},
      {"file:///etc/passwd", R"(HTTP请求失败: unsupported protocol scheme "file")"},
      {"http://127.0.0.1:99999/api", "创建HTTP请求失败: parse \"http://127.0.0.1:99999/api\": …"},
      {"http://[::1/api", "创建HTTP请求失败: parse \"http://[::1/api\": …"},
      {"http://u:secret@127.0.0.1:99999/", "创建HTTP请求失败: parse \"http://u:xxxxx@127.0.0.1:99999/\": …"},
      {closedUrl, "HTTP请求失败: Failed to connect to 127.0.0.1 port …"},
  };
  auto client = makeClient();
  for (const auto& c : cases) {
    config_.WMS.APIURL = c.url;
    const std::string got = errorOf(*client);
    if (c.error.ends_with("…")) {
      const std::string start = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(start)) << c.url << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.url;
    }
  }
  EXPECT_EQ(sim_->requestCount(), 0u);
}

// A failure says what failed: the URL, the link, the clock, the WMS's answer or its syntax.
TEST_F(WMSClientTest, FailuresCarryTheirKind) {
  struct Case {
    std::string name;
    std::optional<WmsAnswer> answer;  // none: no exchange happens
    std::string url;                  // empty: the simulator's
    ErrorKind kind;
  };
  auto closed = startSimulator();
  ASSERT_NE(closed, nullptr);
  const std::string closedUrl = closed->url();
  closed->stop();
  const std::vector<Case> cases = {
      {"unsupported scheme", std::nullopt, "ftp://127.0.0.1/api", ErrorKind::Config},
      {"unparsable URL", std::nullopt, "http://[::1/api", ErrorKind::Config},
      {"nobody listening", std::nullopt, closedUrl, ErrorKind::LinkBroken},
      {"closed without answer", WmsAnswer::closeWithoutAnswer(), "", ErrorKind::LinkBroken},
      {"silent", WmsAnswer{}.delayed(60s), "", ErrorKind::TimedOut},
      {"status 503", WmsAnswer::reply(503, "busy"), "", ErrorKind::Refused},
      {"success false", WmsAnswer::reply(200, R"({"success":false})"), "", ErrorKind::Refused},
      {"not JSON", WmsAnswer::reply(200, "<html>"), "", ErrorKind::Malformed},
  };
  WMSClientOptions options;
  options.timeout = 200ms;
  auto client = makeClient(options);
  for (const auto& c : cases) {
    config_.WMS.APIURL = c.url.empty() ? sim_->url() : c.url;
    if (c.answer) sim_->enqueue(*c.answer);
    const Status status = client->ReportBarcode("C1", "");
    ASSERT_FALSE(status) << c.name;
    EXPECT_TRUE(status.error().is(c.kind)) << c.name << ": " << status.error().message;
  }
}

TEST_F(WMSClientTest, MasksThePasswordInLogsButSendsIt) {
  config_.WMS.APIURL = "http://scan:s3cret@127.0.0.1:" + std::to_string(sim_->port()) + "/api/report";
  auto client = makeClient();
  ASSERT_EQ(errorOf(*client), "ok");
  for (const auto& m : sink_->messages()) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
  EXPECT_EQ(sink_->messages().at(0), "WMSClient.ReportBarcode 上报条码到WMS API=http://scan:xxxxx@127.0.0.1:" +
                                         std::to_string(sim_->port()) + "/api/report, 条码=C1, 位置=A-01, 图片=");
  const auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_NE(requests[0].header("Authorization"), nullptr);
  EXPECT_EQ(*requests[0].header("Authorization"), "Basic c2NhbjpzM2NyZXQ=");  // scan:s3cret
}

TEST_F(WMSClientTest, HonoursProxyVariablesInEitherCase) {
  auto proxy = startSimulator();
  ASSERT_NE(proxy, nullptr);
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy->port());
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    bool viaProxy;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"HTTP_PROXY", proxyUrl}}, true},
      {{{"http_proxy", proxyUrl}}, true},
      {{{"HTTPS_PROXY", proxyUrl}}, false},  // for https URLs only
      {{{"HTTP_PROXY", proxyUrl}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"HTTP_PROXY", proxyUrl}, {"no_proxy", "example.com,127.0.0.1"}}, false},
      {{{"HTTP_PROXY", proxyUrl}, {"NO_PROXY", "*"}}, false},
      {{{"HTTP_PROXY", proxyUrl}, {"NO_PROXY", "example.com"}}, true},
  };
  auto client = makeClient();
  for (size_t i = 0; i < cases.size(); ++i) {
    ScopedEnv env;
    for (const auto& [name, value] : cases[i].env) env.set(name, value);
    sim_->clearRequests();
    proxy->clearRequests();
    ASSERT_EQ(errorOf(*client), "ok") << i;
    if (cases[i].viaProxy) {
      ASSERT_EQ(proxy->requestCount(), 1u) << i;
      EXPECT_EQ(sim_->requestCount(), 0u) << i;
      // A proxy is asked for the absolute URL.
      EXPECT_EQ(proxy->requests()[0].target, sim_->url()) << i;
      EXPECT_EQ(proxy->requests()[0].method, "POST") << i;
    } else {
      EXPECT_EQ(proxy->requestCount(), 0u) << i;
      ASSERT_EQ(sim_->requestCount(), 1u) << i;
      EXPECT_EQ(sim_->requests()[0].target, "/api/report") << i;
    }
  }
}

// reportToWMS with the fake clock: the pauses are recorded, not waited for.
class ReportToWMSTest : public WMSClientTest {
 protected:
  void SetUp() override {
    WMSClientTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("wms_report_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    config_.Log.Directory = (dir_ / "logs").string();
    tz_.set("TZ", "UTC");
    tzset();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    tzset();
  }

  std::vector<std::string> lines(LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& e : sink_->entries()) {
      if (e.level == levelText(level)) out.push_back(e.msg);
    }
    return out;
  }

  std::filesystem::path dir_;
  ScopedEnv tz_;
};

TEST_F(ReportToWMSTest, NineFailuresThenSuccess) {
  for (int i = 0; i < 9; ++i) sim_->enqueue(WmsAnswer::reply(503, "busy"));
  auto client = makeClient();
  reportToWMS(*client, logger_, clock_, "C1", "");

  EXPECT_EQ(sim_->requestCount(), 10u);
  EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::nanoseconds>(9, 3s));
  const auto errors = lines(LogLevel::Error);
  ASSERT_EQ(errors.size(), 9u);
  for (const auto& e : errors) {
    EXPECT_EQ(e, "reportToWMS 上报条码失败, 3秒后重试: WMS API返回错误: 503 Service Unavailable, 响应: busy");
  }
  const auto messages = sink_->messages();
  EXPECT_EQ(messages.front(), "reportToWMS 尝试上报条码 C1 第 1 次");
  EXPECT_EQ(messages[messages.size() - 4], "reportToWMS 尝试上报条码 C1 第 10 次");
  EXPECT_EQ(messages.back(), "reportToWMS 成功上报条码 C1");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "logs" / "undelivered.jsonl"));
}

TEST_F(ReportToWMSTest, TenFailuresGiveUpAndJournalTheReport) {
  sim_->setDefault(WmsAnswer::reply(200, R"({"success":false})"));
  auto client = makeClient();
  reportToWMS(*client, logger_, clock_, "C\"7", "http://pics/1.jpg");

  EXPECT_EQ(sim_->requestCount(), 10u);
  EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::nanoseconds>(10, 3s));
  const auto errors = lines(LogLevel::Error);
  ASSERT_EQ(errors.size(), 11u);
  EXPECT_EQ(errors[9],
            R"(reportToWMS 上报条码失败, 3秒后重试: WMS API返回业务错误: success=false, 响应: {"success":false})");
  EXPECT_EQ(errors[10], "reportToWMS 上报条码 C\"7 多次失败，放弃重试");
  const std::string journal = (dir_ / "logs" / "undelivered.jsonl").string();
  EXPECT_EQ(lines(LogLevel::Warning), std::vector<std::string>{"reportToWMS 未送达的条码 C\"7 已记录到 " + journal});

  // The report is journaled after the ten pauses, in local time (UTC here).
  const std::time_t givenUp = std::chrono::system_clock::to_time_t(FakeClock().now() + 30s);
  std::tm tm{};
  gmtime_r(&givenUp, &tm);
  const std::string expectedTime = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::ifstream in(journal);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "{\"time\":\"" + expectedTime +
                         R"(","containerCode":"C\"7","locationCode":"A-01","pictureUrl":"http://pics/1.jpg",)"
                         R"("error":"WMS API返回业务错误: success=false, 响应: {\"success\":false}"})"
                         "\n");

  // A second give-up appends.
  reportToWMS(*client, logger_, clock_, "C8", "");
  std::ifstream again(journal);
  size_t count = 0;
  for (std::string line; std::getline(again, line);) ++count;
  EXPECT_EQ(count, 2u);
}

TEST_F(ReportToWMSTest, AJournalThatCannotBeWrittenIsLoggedNotFatal) {
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  config_.Log.Directory = (dir_ / "file" / "logs").string();
  sim_->setDefault(WmsAnswer::reply(500, ""));
  auto client = makeClient();
  reportToWMS(*client, logger_, clock_, "C9", "");
  const auto errors = lines(LogLevel::Error);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(),
            "reportToWMS 记录未送达的条码 C9 失败: create directory " + config_.Log.Directory +
                ": Not a directory, 已暂存内存等待写入 (共 1 条)");
}

}  // namespace
