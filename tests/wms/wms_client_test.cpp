#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/ascii.h"
#include "wms/wms_client.h"
#include "wms/wms_client_fixture.h"

namespace {

using linesim::WmsAnswer;
using namespace std::chrono_literals;

// `expected` is the exact message, or its start when it ends in "…".
void expectMessage(const std::string& got, const std::string& expected, const std::string& what) {
  if (expected.ends_with("…")) {
    const std::string start = expected.substr(0, expected.size() - std::string("…").size());
    EXPECT_TRUE(got.starts_with(start)) << what << ": " << got.substr(0, 200);
  } else {
    EXPECT_EQ(got.substr(0, 200), expected) << what;
  }
}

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
  // A Location that names no usable address leaves the redirect itself as the answer.
  sim_->enqueue(WmsAnswer::redirect(302, "http://[::1"));
  EXPECT_EQ(errorOf(*client), "WMS API返回错误: 302 Found, 响应: moved");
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

  // A body that drips in slower than the time-out did not arrive whole: the exchange failed,
  // whatever the bytes that came would say.
  sim_->enqueue(WmsAnswer::reply(200, R"({"success":true}      )").dripping(40ms));
  const std::string dripped = errorOf(*client);
  EXPECT_TRUE(dripped.starts_with("HTTP请求失败: Operation timed out after")) << dripped;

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
  EXPECT_EQ(errorOf(*client), "HTTP请求失败: answer larger than 1000 bytes");
  sim_->enqueue(WmsAnswer::reply(500, huge.substr(0, 1000)));
  EXPECT_EQ(errorOf(*client), "WMS API返回错误: 500 Internal Server Error, 响应: " + huge.substr(0, 1000));

  // A gzip bomb is refused at the same limit after decompression.
  sim_->enqueue(WmsAnswer::reply(200, R"({"success":true,"pad":")" + std::string(1 << 20, ' ') + "\"}").gzipped());
  EXPECT_EQ(errorOf(*client), "HTTP请求失败: answer larger than 1000 bytes");

  sim_->enqueue(WmsAnswer::reply(200, "\x1f\x8b garbage").withHeader("Content-Encoding", "gzip"));
  EXPECT_EQ(errorOf(*client), "HTTP请求失败: gzip answer does not decode");

  EXPECT_EQ(errorOf(*client), "ok");
}

// Only an answer that arrived whole is judged: a "success" whose body was cut short, or that
// runs past the size limit, must never count as delivered.
TEST_F(WMSClientTest, AnswerNotReadWholeFailsTheExchange) {
  const std::string success = R"({"success":true})";
  const std::string zipped = linesim::gzipCompress(success);
  struct Case {
    std::string name;
    WmsAnswer answer;
    std::string error;  // as expectMessage takes it
  };
  const std::vector<Case> cases = {
      {"length not reached", WmsAnswer::reply(200, success + std::string(100, ' ')).cutAfterBytes(success.size()),
       "HTTP请求失败: …"},
      {"last chunk missing", WmsAnswer::reply(200, success + std::string(100, ' ')).inChunks().cutAfterBytes(success.size()),
       "HTTP请求失败: …"},
      {"gzip cut in transfer", WmsAnswer::reply(200, success).gzipped().cutAfterBytes(zipped.size() - 4),
       "HTTP请求失败: …"},
      {"gzip stream cut, transfer whole",
       WmsAnswer::reply(200, zipped.substr(0, zipped.size() - 8)).withHeader("Content-Encoding", "gzip"),
       "HTTP请求失败: gzip answer cut short"},
      {"megabytes of spaces", WmsAnswer::reply(200, success + std::string(2 << 20, ' ')),
       "HTTP请求失败: answer larger than 65536 bytes"},
      {"gzip of megabytes of spaces", WmsAnswer::reply(200, success + std::string(2 << 20, ' ')).gzipped(),
       "HTTP请求失败: answer larger than 65536 bytes"},
      {"chunked and whole", WmsAnswer::reply(200, success).inChunks(), "ok"},
      {"gzip and whole", WmsAnswer::reply(200, success).gzipped(), "ok"},
      {"at the limit", WmsAnswer::reply(200, success + std::string(65536 - success.size(), ' ')), "ok"},
  };
  auto client = makeClient();
  for (const auto& c : cases) {
    sim_->enqueue(c.answer);
    expectMessage(errorOf(*client), c.error, c.name);
  }
}

TEST_F(WMSClientTest, UnusableUrlsFailBeforeSending) {
  auto closed = startSimulator();
  ASSERT_NE(closed, nullptr);
  const std::string closedUrl = closed->url();
  closed->stop();
  struct Case {
    std::string url, error;  // as expectMessage takes it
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
    expectMessage(errorOf(*client), c.error, c.url);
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
    WMSVerdict verdict;
  };
  auto closed = startSimulator();
  ASSERT_NE(closed, nullptr);
  const std::string closedUrl = closed->url();
  closed->stop();
  using V = WMSVerdict;
  const std::vector<Case> cases = {
      {"unsupported scheme", std::nullopt, "ftp://127.0.0.1/api", ErrorKind::Config, V::NoAnswer},
      {"unparsable URL", std::nullopt, "http://[::1/api", ErrorKind::Config, V::NoAnswer},
      {"nobody listening", std::nullopt, closedUrl, ErrorKind::LinkBroken, V::NoAnswer},
      {"closed without answer", WmsAnswer::closeWithoutAnswer(), "", ErrorKind::LinkBroken, V::NoAnswer},
      {"silent", WmsAnswer{}.delayed(60s), "", ErrorKind::TimedOut, V::NoAnswer},
      {"status 503", WmsAnswer::reply(503, "busy"), "", ErrorKind::Refused, V::ServerError},
      {"success false", WmsAnswer::reply(200, R"({"success":false})"), "", ErrorKind::Refused, V::RefusedForGood},
      {"not JSON", WmsAnswer::reply(200, "<html>"), "", ErrorKind::Malformed, V::Unreadable},
      {"status 422", WmsAnswer::reply(422, "bad code"), "", ErrorKind::Refused, V::RefusedForGood},
      {"status 401", WmsAnswer::reply(401, ""), "", ErrorKind::Refused, V::SetupFault},
  };
  Metrics metrics;
  WMSClientOptions options;
  options.timeout = 200ms;
  options.metrics = &metrics;
  auto client = makeClient(options);
  for (const auto& c : cases) {
    config_.WMS.APIURL = c.url.empty() ? sim_->url() : c.url;
    if (c.answer) sim_->enqueue(*c.answer);
    const Status status = client->ReportBarcode("C1", "");
    ASSERT_FALSE(status) << c.name;
    EXPECT_TRUE(status.error().is(c.kind)) << c.name << ": " << status.error().message;
    EXPECT_STREQ(verdictName(client->lastVerdict()), verdictName(c.verdict)) << c.name;
    // Only a WMS that judged the report shows the link up.
    EXPECT_EQ(metrics.link(LinkId::Wms).up.value(), c.verdict == V::RefusedForGood ? 1 : 0) << c.name;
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

}  // namespace
