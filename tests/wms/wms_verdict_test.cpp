#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wms/http_post.h"
#include "wms/wms_verdict.h"

namespace {

struct Case {
  Result<HttpAnswer> produced;  // what the exchange produced: the final answer or the transport's error
  WMSVerdict verdict;
  std::string error;  // "ok", or the exact message
  ErrorKind kind = ErrorKind::Other;
};

Result<HttpAnswer> answer(long status, std::string statusText, std::string body) {
  return HttpAnswer{status, std::move(statusText), std::move(body)};
}

// A transport failure and the error it leaves, passed on as it came.
Case lost(ErrorKind kind, const std::string& text, WMSVerdict verdict) {
  return Case{std::unexpected(Error{text, kind}), verdict, text, kind};
}

// A status other than 200: "WMS API返回错误" (Refused) whatever the body says, the body quoted
// as it came.
Case refusedStatus(long status, const std::string& statusText, const std::string& body, WMSVerdict verdict) {
  return Case{answer(status, statusText, body), verdict, "WMS API返回错误: " + statusText + ", 响应: " + body,
              ErrorKind::Refused};
}

std::string describe(const Case& c) {
  if (!c.produced) return "transport error: " + c.produced.error().message;
  return std::to_string(c.produced->status) + " " + c.produced->body;
}

TEST(JudgeWMSExchange, EveryAnswerHasOneVerdictAndItsError) {
  using V = WMSVerdict;
  const std::vector<Case> cases = {
      // Status 200: the body's success flag decides.
      {answer(200, "200 OK", R"({"success":true})"), V::Delivered, "ok"},
      {answer(200, "200 Fine", R"({"SUCCESS":true,"data":[1]})"), V::Delivered, "ok"},
      {answer(200, "200 OK", R"({"success":false,"msg":"库位已满"})"), V::RefusedForGood,
       R"(WMS API返回业务错误: success=false, 响应: {"success":false,"msg":"库位已满"})", ErrorKind::Refused},
      {answer(200, "200 OK", "null"), V::RefusedForGood, "WMS API返回业务错误: success=false, 响应: null",
       ErrorKind::Refused},
      {answer(200, "200 OK", R"({"code":0})"), V::RefusedForGood,
       R"(WMS API返回业务错误: success=false, 响应: {"code":0})", ErrorKind::Refused},
      {answer(200, "200 OK", R"({"success":null})"), V::RefusedForGood,
       R"(WMS API返回业务错误: success=false, 响应: {"success":null})", ErrorKind::Refused},
      {answer(200, "200 OK", R"({"success":"yes"})"), V::Unreadable,
       R"(解析WMS响应失败: cannot read a JSON string into member "success", want true, false or null)",
       ErrorKind::Malformed},
      {answer(200, "200 OK", ""), V::Unreadable,
       "解析WMS响应失败: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal",
       ErrorKind::Malformed},
      {answer(200, "200 OK", "[true]"), V::Unreadable,
       "解析WMS响应失败: cannot read a JSON array as the answer, want an object or null", ErrorKind::Malformed},
      // The report itself is wrong.
      refusedStatus(400, "400 Bad Request", R"({"success":true})", V::RefusedForGood),
      refusedStatus(409, "409 Conflict", "", V::RefusedForGood),
      refusedStatus(413, "413 Request Entity Too Large", "too big", V::RefusedForGood),
      refusedStatus(422, "422 Unprocessable Entity", R"({"success":false})", V::RefusedForGood),
      // The link's set-up: credentials, proxy, URL, and a redirect that was not followed.
      refusedStatus(401, "401 Unauthorized", "", V::SetupFault),
      refusedStatus(403, "403 Forbidden", "no", V::SetupFault),
      refusedStatus(407, "407 Proxy Authentication Required", "", V::SetupFault),
      refusedStatus(404, "404 Not Found", "<html></html>", V::SetupFault),
      refusedStatus(405, "405 Method Not Allowed", "", V::SetupFault),
      refusedStatus(410, "410 Gone", "", V::SetupFault),
      refusedStatus(300, "300 Multiple Choices", "", V::SetupFault),
      refusedStatus(301, "301 Moved Permanently", "", V::SetupFault),
      refusedStatus(302, "302 Found", "moved", V::SetupFault),
      refusedStatus(304, "304 Not Modified", "", V::SetupFault),
      refusedStatus(308, "308 Permanent Redirect", "", V::SetupFault),
      refusedStatus(399, "399", "", V::SetupFault),
      // Any other status may go through later.
      refusedStatus(201, "201 Created", R"({"success":true})", V::ServerError),
      refusedStatus(204, "204 No Content", "", V::ServerError),
      refusedStatus(408, "408 Request Timeout", "", V::ServerError),
      refusedStatus(418, "418 I'm a teapot", "", V::ServerError),
      refusedStatus(429, "429 Too Many Requests", "", V::ServerError),
      refusedStatus(500, "500 Internal Server Error", "\xb3\xc9", V::ServerError),
      refusedStatus(503, "503 Service Unavailable", "", V::ServerError),
      refusedStatus(599, "599", "", V::ServerError),
      // No answer came whole: the transport's error is the report's error.
      lost(ErrorKind::TimedOut, "HTTP请求失败: Operation timed out after 5000 milliseconds with 0 bytes received",
           V::NoAnswer),
      lost(ErrorKind::TimedOut, "HTTP请求失败: Operation timed out after 5001 milliseconds following redirects",
           V::NoAnswer),
      lost(ErrorKind::LinkBroken, "HTTP请求失败: Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused",
           V::NoAnswer),
      lost(ErrorKind::LinkBroken, "HTTP请求失败: gzip answer cut short", V::NoAnswer),
      lost(ErrorKind::Config, "HTTP请求失败: no host in request URL", V::NoAnswer),
      lost(ErrorKind::Config, "HTTP请求失败: unsupported protocol scheme \"ftp\"", V::NoAnswer),
      lost(ErrorKind::Other, "HTTP请求失败: Maximum (10) redirects followed", V::NoAnswer),
      lost(ErrorKind::Other, "创建HTTP请求失败: cannot load libcurl: no libcurl.so.4", V::NoAnswer),
      lost(ErrorKind::Malformed, "HTTP请求失败: answer larger than 65536 bytes", V::Unreadable),
      lost(ErrorKind::Malformed, "HTTP请求失败: gzip answer does not decode", V::Unreadable),
  };
  for (const auto& c : cases) {
    const WMSJudgement judged = judgeWMSExchange(c.produced);
    EXPECT_STREQ(verdictName(judged.verdict), verdictName(c.verdict)) << describe(c);
    EXPECT_EQ(judged.status ? std::string("ok") : judged.status.error().message, c.error) << describe(c);
    if (!judged.status) {
      EXPECT_TRUE(judged.status.error().is(c.kind)) << describe(c);
    }
  }
}

TEST(WMSWorking, OnlyATakenOrJudgedReportShowsTheLinkUp) {
  const std::vector<std::pair<WMSVerdict, bool>> cases = {
      {WMSVerdict::Delivered, true},    {WMSVerdict::RefusedForGood, true}, {WMSVerdict::SetupFault, false},
      {WMSVerdict::ServerError, false}, {WMSVerdict::Unreadable, false},    {WMSVerdict::NoAnswer, false},
  };
  for (const auto& [verdict, working] : cases) EXPECT_EQ(wmsWorking(verdict), working) << verdictName(verdict);
}

}  // namespace
